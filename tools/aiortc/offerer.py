#!/usr/bin/python3
"""A second, independent WebRTC peer for the tests: aiortc (Debian's python3-aiortc) offers to an answering
program that speaks JSON lines on its standard input and output, as tarvonic-rtc-peer does.

It offers recvonly video (H.264 only) and audio and, with --channels, the data channels "input" and
"perguntas", checking that a text and a binary message come back on each; with --min-frames it waits for
that many decoded H.264 pictures of the expected size. Prints one JSON line with the result; exits 1 with the reason on failure."""

import argparse
import asyncio
import json
import sys
import time

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.rtcrtpreceiver import RTCRtpReceiver
from aiortc.sdp import candidate_from_sdp


def fail(reason, **extra):
    print(json.dumps({"ok": False, "error": reason, **extra}), flush=True)
    sys.exit(1)


# The tests run in a network namespace that holds only the loopback interface, which aiortc leaves
# out of its host candidates; offer it there.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer", required=True, help="the answering program")
    ap.add_argument("--timeout", type=float, default=20.0)
    ap.add_argument("--min-frames", type=int, default=0, help="decoded pictures to wait for")
    ap.add_argument("--width", type=int, default=1280)
    ap.add_argument("--height", type=int, default=720)
    ap.add_argument("--channels", action="store_true",
                    help="also offer the data channels (aiortc 1.4 offers them in the pre-RFC 8841 form)")
    ap.add_argument("peer_args", nargs="*")
    a = ap.parse_args()

    proc = await asyncio.create_subprocess_exec(
        a.peer, *a.peer_args, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)

    def send(msg):
        proc.stdin.write((json.dumps(msg) + "\n").encode())

    pc = RTCPeerConnection()
    video = pc.addTransceiver("video", direction="recvonly")
    caps = RTCRtpReceiver.getCapabilities("video")
    video.setCodecPreferences([c for c in caps.codecs if c.mimeType.lower() == "video/h264"])
    pc.addTransceiver("audio", direction="recvonly")

    echoes = {}
    done = asyncio.get_running_loop().create_future()
    frames = {"count": 0, "sizes": set()}
    t0 = time.monotonic()
    connected_at = None

    def check_done():
        if done.done():
            return
        if len(echoes) == (4 if a.channels else 0) and frames["count"] >= a.min_frames:
            done.set_result(True)

    for label in ("input", "perguntas") if a.channels else ():
        ch = pc.createDataChannel(label)
        texto = "olá de " + label
        binario = bytes(range(256)) * 4

        def on_open(ch=ch, texto=texto, binario=binario):
            ch.send(texto)
            ch.send(binario)

        def on_message(m, label=label, texto=texto, binario=binario):
            if isinstance(m, str) and m == texto:
                echoes[(label, "text")] = True
            elif isinstance(m, bytes) and m == binario:
                echoes[(label, "binary")] = True
            check_done()

        ch.on("open", on_open)
        ch.on("message", on_message)

    @pc.on("track")
    def on_track(track):
        if track.kind != "video":
            return

        async def pull():
            while True:
                try:
                    f = await track.recv()
                except Exception:
                    return
                frames["count"] += 1
                frames["sizes"].add((f.width, f.height))
                check_done()

        asyncio.ensure_future(pull())

    @pc.on("connectionstatechange")
    def on_state():
        nonlocal connected_at
        if pc.connectionState == "connected" and connected_at is None:
            connected_at = time.monotonic()
        if pc.connectionState == "failed" and not done.done():
            done.set_exception(RuntimeError("aiortc: connection failed"))

    await pc.setLocalDescription(await pc.createOffer())
    send({"type": "offer", "sdp": pc.localDescription.sdp})
    await proc.stdin.drain()

    async def read_peer():
        try:
            await read_lines()
        except Exception as e:  # a refused answer or candidate ends the test with its reason
            if not done.done():
                done.set_exception(RuntimeError(f"{type(e).__name__}: {e}"))

    async def read_lines():
        while True:
            line = await proc.stdout.readline()
            if not line:
                if not done.done():
                    done.set_exception(RuntimeError("the peer program ended"))
                return
            m = json.loads(line)
            if m.get("type") == "answer":
                await pc.setRemoteDescription(RTCSessionDescription(m["sdp"], "answer"))
            elif m.get("type") == "candidate" and m.get("candidate"):
                text = m["candidate"]
                if text.startswith("candidate:"):
                    text = text[len("candidate:"):]
                c = candidate_from_sdp(text)
                c.sdpMid = m.get("mid")
                c.sdpMLineIndex = m.get("index")
                await pc.addIceCandidate(c)
            elif m.get("type") == "state" and m.get("state") == "failed" and not done.done():
                done.set_exception(RuntimeError("the peer reports failed"))

    reader = asyncio.ensure_future(read_peer())
    try:
        await asyncio.wait_for(done, a.timeout)
    except asyncio.TimeoutError:
        fail("timed out", echoes=sorted("/".join(k) for k in echoes), frames=frames["count"],
             state=pc.connectionState)
    except RuntimeError as e:
        fail(str(e), state=pc.connectionState)
    finally:
        try:
            send({"type": "close"})
            await proc.stdin.drain()
        except Exception:
            pass
        await pc.close()
        reader.cancel()
        try:
            await asyncio.wait_for(proc.wait(), 5)
        except asyncio.TimeoutError:
            proc.kill()

    if a.min_frames and (a.width, a.height) not in frames["sizes"]:
        fail("no picture of the expected size", sizes=sorted(frames["sizes"]))
    print(json.dumps({"ok": True, "frames": frames["count"],
                      "connected_s": round((connected_at or time.monotonic()) - t0, 3)}), flush=True)


asyncio.run(main())
