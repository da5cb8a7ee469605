#!/usr/bin/python3
"""A phone on aiortc (Debian's python3-aiortc and PyAV), independent of Chromium, for tools/phone/agent.mjs.

It offers what the phone offers the agent: recvonly H.264 video and the data channels "input" and
"perguntas", with --audio recvonly Opus audio too. aiortc gathers all its candidates before the offer
is printed, so the offer carries them.

stdout, one JSON object a line:
  {"type":"offer","sdp":...}
  {"type":"state","state":...}                              the connection state, on each change
  {"type":"frame","n":N,"width":W,"height":H,"mean":[r,g,b],"middle":[r,g,b],"corners":[[r,g,b]x4]}
                                                            the first decoded picture, every --every-th
                                                            one, and each whose size changed
  {"type":"message","label":...,"text":...}                 text received on a data channel
  with --rtp ("arrived": the wall clock in ms, as Date.now(), when the packet left SRTP, before any
  jitter buffer; "ts": its RTP timestamp, which decoded pictures then carry too):
  {"type":"rtp","kind":"audio","arrived":T,"ts":N,"peak":P} every audio packet, P its decoded peak (0..1)
  {"type":"rtp","kind":"video","arrived":T,"ts":N}          the first packet of each picture
  {"type":"error","error":...}                              the answer or a candidate was refused
stdin:
  {"type":"answer","sdp":...}
  {"type":"candidate","candidate":...,"mid":...,"index":...}   "" (the end of gathering) is ignored
  {"type":"close"}, or the end of the input
"""
import argparse
import asyncio
import logging
import os
import sys
import time

try:
    import rig_aioice
    import numpy
    from aiortc import RTCPeerConnection, RTCSessionDescription
    from aiortc.codecs.opus import OpusDecoder
    from aiortc.jitterbuffer import JitterFrame
    from aiortc.rtcrtpreceiver import RTCRtpReceiver, TimestampMapper
except ImportError as error:
    sys.exit(f"aiortc_phone: python3-aiortc, python3-av or python3-numpy is missing ({error})")


def log_rtp():
    """Reports each RTP packet as it enters its receiver, before the jitter buffer holds it back.

    aiortc has no public hook there: its receivers' packet entry is wrapped, and the timestamp
    mapper keeps the RTP timestamp of each picture it hands on, so a decoded picture can be matched
    with its packets.
    """
    entry = RTCRtpReceiver._handle_rtp_packet
    decoders = {}
    pictures = set()

    async def handle(receiver, packet, arrival_time_ms):
        at = time.time() * 1000
        kind = receiver._RTCRtpReceiver__kind
        if kind == "audio" and packet.payload:
            decoder = decoders.setdefault(packet.ssrc, OpusDecoder())
            try:
                frame = decoder.decode(JitterFrame(data=packet.payload, timestamp=packet.timestamp))[0]
                peak = float(numpy.abs(frame.to_ndarray()).max()) / 32768
            except Exception:  # noqa: BLE001 -- an undecodable packet is reported without a level
                peak = None
            rig_aioice.say({"type": "rtp", "kind": "audio", "arrived": round(at, 2), "ts": packet.timestamp,
                            "seq": packet.sequence_number, "peak": peak})
        elif kind == "video" and (packet.ssrc, packet.timestamp) not in pictures:
            pictures.add((packet.ssrc, packet.timestamp))
            rig_aioice.say({"type": "rtp", "kind": "video", "arrived": round(at, 2), "ts": packet.timestamp})
        await entry(receiver, packet, arrival_time_ms)

    RTCRtpReceiver._handle_rtp_packet = handle

    mapping = TimestampMapper.map

    def map_keeping(mapper, timestamp):
        mapped = mapping(mapper, timestamp)
        if not hasattr(mapper, "raw"):
            mapper.raw = {}
        mapper.raw[mapped] = timestamp
        if len(mapper.raw) > 1000:
            mapper.raw.pop(next(iter(mapper.raw)))
        return mapped

    TimestampMapper.map = map_keeping



def colours(frame):
    rgb = frame.to_ndarray(format="rgb24")
    h, w, _ = rgb.shape
    at = lambda y, x: [int(v) for v in rgb[y, x]]
    # Corners a little inside the edge, clear of the H.264 block borders.
    dy, dx = max(1, h // 20), max(1, w // 20)
    return {
        "mean": [round(float(v), 1) for v in rgb.reshape(-1, 3).mean(axis=0)],
        "middle": at(h // 2, w // 2),
        "corners": [at(dy, dx), at(dy, w - 1 - dx), at(h - 1 - dy, dx), at(h - 1 - dy, w - 1 - dx)],
    }


async def pull(track, every, receiver=None):
    n = 0
    size = None
    while True:
        try:
            frame = await track.recv()
        except Exception:  # the track ended with the connection
            return
        n += 1
        if n == 1 or n % every == 0 or (frame.width, frame.height) != size:
            size = (frame.width, frame.height)
            raw = getattr(receiver._RTCRtpReceiver__timestamp_mapper, "raw", {}) if receiver else {}
            stamp = {"ts": raw[frame.pts]} if frame.pts in raw else {}
            try:
                rig_aioice.say({"type": "frame", "n": n, "width": frame.width, "height": frame.height, **stamp,
                                **colours(frame)})
            except Exception as error:  # noqa: BLE001 -- a picture that cannot be read fails the scenario
                rig_aioice.say({"type": "error", "error": f"frame {n}: {type(error).__name__}: {error}"})


async def drain(track):
    """Takes the decoded sound, which nothing here plays, so that it does not pile up."""
    while True:
        try:
            await track.recv()
        except Exception:  # the track ended with the connection
            return


async def run(args):
    if args.rtp:
        log_rtp()
    pc = RTCPeerConnection()
    # aiortc 1.4 offers data channels in the pre-RFC 8841 form ("DTLS/SCTP 5000" with a=sctpmap),
    # which the agent rejects (port 0) as phones do not send it; this switch, its own
    # attribute with no public setter, makes it offer "UDP/DTLS/SCTP webrtc-datachannel" with a=sctp-port.
    pc._sctpLegacySdp = False
    video = pc.addTransceiver("video", direction="recvonly")
    codecs = RTCRtpReceiver.getCapabilities("video").codecs
    video.setCodecPreferences([c for c in codecs if c.mimeType.lower() == "video/h264"])
    if args.audio:
        audio = pc.addTransceiver("audio", direction="recvonly")
        codecs = RTCRtpReceiver.getCapabilities("audio").codecs
        audio.setCodecPreferences([c for c in codecs if c.mimeType.lower() == "audio/opus"])

    for label in ("input", "perguntas"):
        channel = pc.createDataChannel(label)

        def on_message(data, label=label):
            if isinstance(data, str):
                rig_aioice.say({"type": "message", "label": label, "text": data})
            else:
                rig_aioice.say({"type": "message", "label": label, "bytes": len(data)})

        channel.on("message", on_message)

    pulls = []

    @pc.on("track")
    def on_track(track):
        rig_aioice.say({"type": "track", "kind": track.kind})
        if track.kind == "video":
            pulls.append(asyncio.ensure_future(pull(track, args.every, video.receiver if args.rtp else None)))
        else:
            pulls.append(asyncio.ensure_future(drain(track)))

    @pc.on("connectionstatechange")
    def on_state():
        rig_aioice.say({"type": "state", "state": pc.connectionState})

    await pc.setLocalDescription(await pc.createOffer())
    rig_aioice.say({"type": "offer", "sdp": pc.localDescription.sdp})

    async for message in rig_aioice.lines_in():
        kind = message.get("type")
        try:
            if kind == "answer":
                await pc.setRemoteDescription(RTCSessionDescription(sdp=message["sdp"], type="answer"))
            elif kind == "candidate" and message.get("candidate"):
                await pc.addIceCandidate(rig_aioice.remote_candidate(message))
            elif kind == "close":
                break
        except Exception as error:  # noqa: BLE001 -- the reason goes to the rig, which fails the scenario
            rig_aioice.say({"type": "error", "error": f"{kind}: {type(error).__name__}: {error}"})
    for task in pulls:
        task.cancel()
    await pc.close()


def main():
    if os.environ.get("PHONE_DEBUG"):  # the rig's own switch: aiortc's log goes to its standard error
        logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--every", type=int, default=10, help="report every N-th decoded picture")
    parser.add_argument("--audio", action="store_true", help="offer to receive the computer's sound too")
    parser.add_argument("--rtp", action="store_true", help="report the RTP packets as they arrive")
    asyncio.run(run(parser.parse_args()))


if __name__ == "__main__":
    main()
