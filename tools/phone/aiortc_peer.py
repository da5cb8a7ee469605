#!/usr/bin/python3
"""A second answering peer on aiortc, speaking the same JSON lines as tarvonic-rtc-peer.

stdin:  {"type":"offer","sdp":...} {"type":"candidate","candidate":...,"mid":...,"index":...} {"type":"close"}
stdout: {"type":"answer","sdp":...} {"type":"candidate",...} ({"candidate":""} ends gathering)
        {"type":"state","state":...} {"type":"message","label":...,"bytes":N}
Every data-channel message is echoed on its channel, text as text and binary as binary.

Runs on Debian's python3 (/usr/bin/python3 with python3-aiortc). aiortc gathers all its candidates
before it answers, so they travel inside the answer and the end of gathering follows it at once.
With --relay-only it gathers relay candidates only.
"""
import argparse
import asyncio
import sys

try:
    import rig_aioice
    from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
except ImportError as error:
    sys.exit(f"aiortc_peer: python3-aiortc is missing ({error}); scripts/setup installs it")



async def run(args):
    rig_aioice.relay_only = args.relay_only
    servers = [RTCIceServer(urls=url, username=args.ice_user, credential=args.ice_pass)
               for url in args.ice_server]
    pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))

    @pc.on("connectionstatechange")
    def on_state():
        rig_aioice.say({"type": "state", "state": pc.connectionState})

    @pc.on("datachannel")
    def on_channel(channel):
        @channel.on("message")
        def on_message(data):
            size = len(data.encode("utf-8")) if isinstance(data, str) else len(data)
            rig_aioice.say({"type": "message", "label": channel.label, "bytes": size})
            channel.send(data)

    async for message in rig_aioice.lines_in():
        kind = message.get("type")
        if kind == "offer":
            await pc.setRemoteDescription(RTCSessionDescription(sdp=message["sdp"], type="offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            rig_aioice.say({"type": "answer", "sdp": pc.localDescription.sdp})
            rig_aioice.say({"type": "candidate", "candidate": "", "mid": None, "index": None})
        elif kind == "candidate":
            candidate = rig_aioice.remote_candidate(message)
            if candidate is not None:  # aiortc ends remote gathering by itself
                await pc.addIceCandidate(candidate)
        elif kind == "close":
            break
    await pc.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ice-server", action="append", default=[])
    parser.add_argument("--ice-user")
    parser.add_argument("--ice-pass")
    parser.add_argument("--relay-only", action="store_true")
    asyncio.run(run(parser.parse_args()))


if __name__ == "__main__":
    main()
