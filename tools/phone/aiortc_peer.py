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
import json
import sys

try:
    import aioice.ice
    from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
    from aiortc.sdp import candidate_from_sdp
except ImportError as error:
    sys.exit(f"aiortc_peer: python3-aiortc is missing ({error}); scripts/setup installs it")


# aioice leaves loopback addresses out of its host candidates; the tests run where loopback is
# the only interface, so it is put back. With --relay-only there are no host addresses at all,
# so relay candidates are the only ones gathered and checked (aiortc has no relay-only policy).
_host_addresses = aioice.ice.get_host_addresses
_relay_only = False


def _with_loopback(use_ipv4, use_ipv6):
    if _relay_only:
        return []
    addresses = list(_host_addresses(use_ipv4=use_ipv4, use_ipv6=use_ipv6))
    if use_ipv4 and "127.0.0.1" not in addresses:
        addresses.append("127.0.0.1")
    return addresses


aioice.ice.get_host_addresses = _with_loopback


def say(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


async def run(args):
    global _relay_only
    _relay_only = args.relay_only
    servers = [RTCIceServer(urls=url, username=args.ice_user, credential=args.ice_pass)
               for url in args.ice_server]
    pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))

    @pc.on("connectionstatechange")
    def on_state():
        say({"type": "state", "state": pc.connectionState})

    @pc.on("datachannel")
    def on_channel(channel):
        @channel.on("message")
        def on_message(data):
            size = len(data.encode("utf-8")) if isinstance(data, str) else len(data)
            say({"type": "message", "label": channel.label, "bytes": size})
            channel.send(data)

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=16 * 1024 * 1024)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    while True:
        line = await reader.readline()
        if not line:
            break
        if not line.strip():
            continue
        message = json.loads(line)
        kind = message.get("type")
        if kind == "offer":
            await pc.setRemoteDescription(RTCSessionDescription(sdp=message["sdp"], type="offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            say({"type": "answer", "sdp": pc.localDescription.sdp})
            say({"type": "candidate", "candidate": "", "mid": None, "index": None})
        elif kind == "candidate":
            text = message.get("candidate") or ""
            if not text:
                continue  # aiortc ends remote gathering by itself
            if text.startswith("candidate:"):
                text = text[len("candidate:"):]
            candidate = candidate_from_sdp(text)
            candidate.sdpMid = message.get("mid")
            candidate.sdpMLineIndex = message.get("index")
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
