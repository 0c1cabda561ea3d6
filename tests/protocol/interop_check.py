#!/usr/bin/env python3
"""Cross-checks Velto's MessagePack records against an independent implementation (python3-msgpack).

Our encodings of sample records must decode to the expected structure (keys in order, float64
scales, integer byte arrays); records that python encodes, in the canonical form and in the other
forms peers may use (positional arrays, other key orders, bin data), must decode in ours.
"""
import random
import subprocess
import sys

import msgpack

TOOL = sys.argv[1]


def run(mode, arg, stdin=""):
    done = subprocess.run([TOOL, mode, arg], input=stdin, capture_output=True, text=True, timeout=30)
    out = done.stdout.strip()
    if done.returncode != 0:
        raise AssertionError(f"{mode} {arg}: {out} {done.stderr}")
    return bytes.fromhex(out)


def pairs(value):
    """A decoded value with every map as an ordered list of pairs, so key order is compared."""
    if isinstance(value, dict):
        return [(k, pairs(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [pairs(v) for v in value]
    return value


def unpack_ordered(data):
    return msgpack.unpackb(data, raw=False, object_pairs_hook=lambda items: [(k, pairs(v)) for k, v in items],
                           strict_map_key=False)


def screen(id_, name, x, scale, primary):
    return {"id": id_, "name": name, "x": x, "y": 0, "width": 1920, "height": 1080, "scale": scale,
            "isPrimary": primary}


PEER = {
    "id": "peer-office-pc-192-168-1-20", "name": "Office PC", "platform": "windows", "machineRole": "server",
    "clusterId": "", "pairingRequired": False, "host": "Office PC", "ip": "192.168.1.20", "transportPort": 47833,
    "quicPort": 47834, "transportPublicKey": "key", "protocolVersion": 1, "screenCount": 2, "inputReady": True,
    "upgrading": False,
    "screens": [screen("display-1", "Main", 0, 1.0, True), screen("display-2", "Side", -1920, 1.25, False)],
    "appVersion": "0.9.13-beta.99", "lastSeenMs": 1700000000000, "sharingStopped": False,
}
# The keys every peer writes; "sharingStopped" is Velto's own, and a peer without it reads as sharing.
COMMON_PEER = {key: value for key, value in PEER.items() if key != "sharingStopped"}

CLIPBOARD_HEAD = {"protocol": "velto.clipboard.v1", "originId": "peer-a", "originTransportPublicKey": "",
                  "targetId": "peer-b", "clusterId": "c1", "pairSecret": "s1"}
IMAGE = {"width": 2, "height": 1, "rgbaBase64": "/wAA/wD/AP8="}


def file_packet(kind, chunk_index=0, offset=0, data=(), drag=False):
    return {"protocol": "velto.file-transfer.v1", "kind": kind, "transferId": "file-1700000000000-0123456789abcdef",
            "originId": "peer-a", "targetId": "peer-b", "clusterId": "c1", "pairSecret": "s1",
            "fileName": "notes.txt", "totalBytes": 300, "chunkIndex": chunk_index, "offset": offset,
            "data": list(data), "dropToDesktop": False, "dragDrop": drag}


# sample name -> (record kind for decoding, expected structure)
SAMPLES = {
    "discovery-announce": ("discovery", {"protocol": "velto.discovery.v1", "kind": "announce", "peer": PEER}),
    "discovery-pair-confirm": ("discovery", {
        "protocol": "velto.discovery.v1", "kind": "pair-confirm", "peer": PEER, "pairingCode": "123456",
        "pairClusterId": "cluster-0123456789abcdef0123456789abcdef", "pairSecret": "f" * 64}),
    "input-short": ("input", {
        "protocol": "velto.input.v1", "targetDeviceId": "peer-b", "originPort": 47834, "originProtocolVersion": 1,
        "event": {"type": "mouseMove", "screen_id": "display-1", "x": 200, "y": -5}}),
    "input-full": ("input", {
        "protocol": "velto.input.v1", "targetDeviceId": "peer-b", "originDeviceId": "peer-a", "originPort": 47834,
        "originTransportPublicKey": "pk", "originProtocolVersion": 1, "clusterId": "c1", "pairSecret": "s1",
        "event": {"type": "scroll", "delta_x": 0, "delta_y": -3}}),
    # Velto's own key, last: a Velto server keeps what it holds alive.
    "input-refreshing": ("input", {
        "protocol": "velto.input.v1", "targetDeviceId": "peer-b", "originDeviceId": "peer-a", "originPort": 47834,
        "originTransportPublicKey": "pk", "originProtocolVersion": 1, "clusterId": "c1", "pairSecret": "s1",
        "event": {"type": "scroll", "delta_x": 0, "delta_y": -3}, "refreshesHeldInput": True}),
    "input-control": ("input-control", {
        "protocol": "velto.input-control.v1", "targetDeviceId": "peer-b", "originDeviceId": "",
        "originTransportPublicKey": "", "originProtocolVersion": 1, "clusterId": "", "pairSecret": "",
        "command": "secureAttention"}),
    "command-move": ("input-command", {"type": "mouseMove", "x": 10, "y": 20, "drag_button": None}),
    "command-drag": ("input-command", {"type": "mouseMove", "x": 10, "y": 20, "drag_button": "right"}),
    "command-button": ("input-command", {"type": "mouseButton", "button": "forward", "down": True, "x": 0, "y": 5}),
    "command-scroll": ("input-command", {"type": "scroll", "delta_x": -1, "delta_y": 2}),
    "command-key": ("input-command", {"type": "key", "key_code": 65, "down": False}),
    "command-release-all": ("input-command", {"type": "releaseAll"}),
    "command-secure-attention": ("input-command", {"type": "secureAttention"}),
    "clipboard-text": ("clipboard", {**CLIPBOARD_HEAD, "signature": "text:hi",
                                     "formats": [{"kind": "plainText", "text": "hi"}], "text": "hi",
                                     "sequence": 1700000000001}),
    "clipboard-image": ("clipboard", {**CLIPBOARD_HEAD, "signature": "image:2x1:12:f93075b4a3821fd0",
                                      "formats": [{"kind": "imageRgba", "image": IMAGE}], "text": "",
                                      "image": IMAGE, "sequence": 1700000000001}),
    "file-start": ("file-transfer", file_packet("start")),
    "file-chunk": ("file-transfer", file_packet("chunk", data=[i % 256 for i in range(300)])),
    "file-finish": ("file-transfer", file_packet("finish", chunk_index=1, offset=300, drag=True)),
    "drag-start": ("drag-control", {
        "protocol": "velto.drag-control.v1", "kind": "start", "originId": "peer-a", "targetId": "peer-b",
        "clusterId": "c1", "pairSecret": "s1",
        "files": [{"transferId": "file-1-00", "name": "notes.txt", "size": 300},
                  {"transferId": "file-1-01", "name": "photo.png", "size": 70000}]}),
}


def shuffled(value, rng):
    if isinstance(value, dict):
        items = [(k, shuffled(v, rng)) for k, v in value.items()]
        rng.shuffle(items)
        return dict(items)
    if isinstance(value, list):
        return [shuffled(v, rng) for v in value]
    return value


def check():
    failures = []
    rng = random.Random(7)
    for name, (record, expected) in SAMPLES.items():
        ours = run("encode", name)
        decoded = unpack_ordered(ours)
        if decoded != pairs(expected):
            failures.append(f"{name}: python reads {decoded}, expected {pairs(expected)}")
        for scale_screen in expected.get("peer", {}).get("screens", []):
            packed_scale = b"\xa5scale\xcb" + msgpack.packb(float(scale_screen["scale"]))[1:]
            if packed_scale not in ours:
                failures.append(f"{name}: scale {scale_screen['scale']} is not written as float64")

        variants = {"canonical": expected, "shuffled keys": shuffled(expected, rng)}
        if record == "file-transfer":
            variants["bin data"] = {**expected, "data": bytes(expected["data"])}
        for label, value in variants.items():
            theirs = msgpack.packb(value, use_bin_type=True)
            back = unpack_ordered(run("decode", record, theirs.hex()))
            if back != pairs(expected):
                failures.append(f"{name} ({label}): ours re-encodes to {back}")

    announce = SAMPLES["discovery-announce"][1]
    common = msgpack.packb({**announce, "peer": COMMON_PEER}, use_bin_type=True)
    back = unpack_ordered(run("decode", "discovery", common.hex()))
    if back != pairs(announce):
        failures.append(f"a peer without sharingStopped: ours re-encodes to {back}")

    positional = ["velto.drag-control.v1", "pull", "peer-a", "peer-b", "c1", "s1"]
    back = unpack_ordered(run("decode", "drag-control", msgpack.packb(positional).hex()))
    if dict(back).get("files") != [] or dict(back).get("kind") != "pull":
        failures.append(f"positional drag-control: {back}")
    return failures


if __name__ == "__main__":
    problems = check()
    for problem in problems:
        print(problem)
    print(f"{len(SAMPLES)} samples, {len(problems)} problems")
    sys.exit(1 if problems else 0)
