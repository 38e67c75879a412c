"""Reads the node's status file again and again, as fast as it can, in a process of its own
until SIGTERM, and prints what it saw as one JSON document. Every read must be the whole
document: JSON with the sixteen members in their order, the relay set as given, the
accepting relays in last_relay_ok and the failing ones in last_relay_failed.

Usage: status_reader.py STATUS_PATH SET_JSON, SET_JSON being
{"relays": [...], "ok": [...], "failed": [...]}."""

import json
import os
import signal
import sys
import time

MEMBERS = ("node_id", "public_key", "hardware_commitment", "mode", "started_at",
           "heartbeat_count", "last_nonce", "last_tip", "last_state_root", "last_height",
           "relay_urls", "last_relay_ok", "last_relay_failed", "status_path", "key_path",
           "real_signed_heartbeat")
KEPT_PROBLEMS = 5


def judge(data, relays, must_ok, must_fail):
    """Returns (document, None) for a whole, right status document, (document, why) for a
    whole one with the relays sorted wrong, (None, why) for one torn."""
    try:
        doc = json.loads(data)
    except ValueError as e:
        return None, "torn: not JSON (%s) in %d bytes" % (e, len(data))
    if not isinstance(doc, dict) or tuple(doc) != MEMBERS:
        return None, "torn: members %r" % (list(doc) if isinstance(doc, dict) else type(doc))
    if doc["relay_urls"] != relays:
        return doc, "wrong: relay_urls %r" % doc["relay_urls"]
    ok = set(doc["last_relay_ok"] or ())
    failed = set(doc["last_relay_failed"] or ())
    if not must_ok <= ok:
        return doc, "wrong: last_relay_ok misses %s" % sorted(must_ok - ok)
    if not must_fail <= failed:
        return doc, "wrong: last_relay_failed misses %s" % sorted(must_fail - failed)
    if ok & failed or ok | failed != set(relays):
        return doc, "wrong: ok %s and failed %s do not split the set" % (sorted(ok),
                                                                          sorted(failed))
    return doc, None


def keep(out, why):
    if len(out["problems"]) < KEPT_PROBLEMS and why not in out["problems"]:
        out["problems"].append(why)


def main(argv):
    path, spec = argv[1], json.loads(argv[2])
    relays, must_ok, must_fail = spec["relays"], set(spec["ok"]), set(spec["failed"])
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    # Whatever the reader takes is taken from the node and its relays: it reads as fast as
    # the CPU left over allows.
    os.nice(10)
    out = {"reads": 0, "whole": 0, "before_first": 0, "torn": 0, "wrong": {}, "versions": 0,
           "backwards": 0, "first_count": None, "last_count": None, "problems": []}
    last = None
    start = time.monotonic()
    print("ready", flush=True)
    while not stopping:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            if out["reads"]:
                out["reads"] += 1
                out["torn"] += 1
                keep(out, "torn: the file was missing")
            else:
                out["before_first"] += 1
            continue
        out["reads"] += 1
        doc, why = judge(data, relays, must_ok, must_fail)
        if doc is None:
            out["torn"] += 1
            keep(out, why)
            continue
        out["whole"] += 1
        count = doc["heartbeat_count"]
        if out["first_count"] is None:
            out["first_count"] = count
        if last is not None and count < last:
            out["backwards"] += 1
        if count != last:
            out["versions"] += 1
        last = out["last_count"] = count
        if why is not None:
            # Counted by cycle: the stop cancels what is left of the last one.
            out["wrong"][str(count)] = out["wrong"].get(str(count), 0) + 1
            keep(out, "cycle %d: %s" % (count, why))
    out["seconds"] = time.monotonic() - start
    json.dump(out, sys.stdout)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
