#!/usr/bin/python3
"""aiortc (Debian's python3-aiortc) offers a data channel on an SCTP port other than 5000 and with its own
a=max-message-size of 65536 to an answering program that speaks JSON lines (tarvonic-rtc-peer), which echoes
every message. The association must come up on aiortc's port, the echo of a 65536-byte message must come back
and the echo of a 65537-byte one must not: "fim", sent after both, has to come back right after the first.
Prints one JSON line with the result; exits 1 with the reason on failure."""

import argparse
import asyncio
import json
import re
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

PORT = 5123
LIMIT = 65536

# Only the loopback interface exists in the tests' network namespace.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []


def fail(reason, **extra):
    print(json.dumps({"ok": False, "error": reason, **extra}), flush=True)
    sys.exit(1)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer", required=True, help="the answering program")
    ap.add_argument("--timeout", type=float, default=20.0)
    a = ap.parse_args()

    proc = await asyncio.create_subprocess_exec(a.peer, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)

    def send(msg):
        proc.stdin.write((json.dumps(msg) + "\n").encode())

    pc = RTCPeerConnection()
    # aiortc's switch (no public setter) for the "UDP/DTLS/SCTP webrtc-datachannel" form with a=sctp-port,
    # the one phones send; its transport takes the port it offers from this attribute.
    pc._sctpLegacySdp = False
    ch = pc.createDataChannel("perguntas")
    pc.sctp._local_port = PORT

    got = []
    done = asyncio.get_running_loop().create_future()

    def on_open():
        ch.send(b"a" * LIMIT)
        ch.send(b"b" * (LIMIT + 1))
        ch.send("fim")

    def on_message(m):
        got.append(m)
        if m == "fim" and not done.done():
            done.set_result(True)

    ch.on("open", on_open)
    ch.on("message", on_message)

    @pc.on("connectionstatechange")
    def on_state():
        if pc.connectionState == "failed" and not done.done():
            done.set_exception(RuntimeError("aiortc: connection failed"))

    await pc.setLocalDescription(await pc.createOffer())
    offer = pc.localDescription.sdp
    for line in (f"a=sctp-port:{PORT}", f"a=max-message-size:{LIMIT}"):
        if line not in offer.splitlines():
            fail(f"aiortc's offer lacks {line}", offer=offer)
    send({"type": "offer", "sdp": offer})
    await proc.stdin.drain()

    answer = {}

    async def read_lines():
        while True:
            line = await proc.stdout.readline()
            if not line:
                if not done.done():
                    done.set_exception(RuntimeError("the peer program ended"))
                return
            m = json.loads(line)
            if m.get("type") == "answer":
                answer["sdp"] = m["sdp"]
                await pc.setRemoteDescription(RTCSessionDescription(m["sdp"], "answer"))
            elif m.get("type") == "candidate" and m.get("candidate"):
                text = m["candidate"]
                if text.startswith("candidate:"):
                    text = text[len("candidate:"):]
                c = candidate_from_sdp(text)
                c.sdpMid = m.get("mid")
                c.sdpMLineIndex = m.get("index")
                await pc.addIceCandidate(c)

    async def read_peer():
        try:
            await read_lines()
        except Exception as e:  # a refused answer or candidate ends the test with its reason
            if not done.done():
                done.set_exception(RuntimeError(f"{type(e).__name__}: {e}"))

    reader = asyncio.ensure_future(read_peer())
    try:
        await asyncio.wait_for(done, a.timeout)
    except asyncio.TimeoutError:
        fail("timed out", received=[len(m) for m in got], state=pc.connectionState)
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

    ours = re.search(r"^a=sctp-port:(\d+)", answer.get("sdp", ""), re.M)
    if not ours or ours.group(1) != "5000":
        fail("the answer does not keep a=sctp-port:5000", answer=answer.get("sdp"))
    if got != [b"a" * LIMIT, "fim"]:
        fail("wrong echoes", received=[(type(m).__name__, len(m)) for m in got])
    print(json.dumps({"ok": True, "echoed": [len(m) for m in got]}), flush=True)


asyncio.run(main())
