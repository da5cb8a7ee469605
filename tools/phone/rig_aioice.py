"""What the rig's aiortc programs share: loopback host candidates and JSON lines on stdout.

aioice leaves loopback addresses out of its host candidates and has no option to keep them; the
rig runs where loopback is the only interface, so the address list gets loopback back. With
`relay_only` set there are no host addresses at all, so relay candidates are the only ones
gathered and checked (aiortc has no relay-only policy).
"""
import json
import sys

import aioice.ice

_host_addresses = aioice.ice.get_host_addresses
relay_only = False


def _with_loopback(use_ipv4, use_ipv6):
    if relay_only:
        return []
    addresses = list(_host_addresses(use_ipv4=use_ipv4, use_ipv6=use_ipv6))
    if use_ipv4 and "127.0.0.1" not in addresses:
        addresses.append("127.0.0.1")
    return addresses


aioice.ice.get_host_addresses = _with_loopback


def say(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


async def lines_in():
    """The JSON messages read from stdin, one per line, until it ends (blank lines skipped)."""
    import asyncio

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=16 * 1024 * 1024)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        if line.strip():
            yield json.loads(line)


def remote_candidate(message):
    """The aiortc candidate of a {"candidate","mid","index"} message; None for the end of candidates."""
    from aiortc.sdp import candidate_from_sdp

    text = message.get("candidate") or ""
    if not text:
        return None
    if text.startswith("candidate:"):
        text = text[len("candidate:"):]
    candidate = candidate_from_sdp(text)
    candidate.sdpMid = message.get("mid")
    candidate.sdpMLineIndex = message.get("index")
    return candidate
