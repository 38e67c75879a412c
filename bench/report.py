#!/usr/bin/env python3
"""The bench's reports: from the figures bench.py records, the Markdown of a whole run
(results/latest.md: the 204 table, growth, idle, start-up and their targets, then the
matrix's section from report_matrix.py), the matrix's own (results/matrix.md) and the
pictures (with gnuplot). Figures of the machine the node is judged against, the node's
before its changes, are read from results/before.json.

`bench/report.py` writes the reports again from the results recorded in bench/results/
(`--matrix`: matrix.md alone, from matrix.json).
"""

import argparse
import collections
import json
import os

import report_matrix
from figures import fmt, head, median, median_run, target_rows
from harness import (GNUPLOT, HERE, KIB, PROTOCOL_NAMES, PROTOCOLS, SUBJECT_NAMES, SUBJECTS,
                     run_quiet)

# The order of the dynamic loader's statistics, as LD_DEBUG=statistics prints them.
LD_STATISTICS = ("total startup time in dynamic loader", "time needed for relocation",
                 "number of relocations", "number of relative relocations",
                 "time needed to load objects", "number of loaded objects",
                 "final number of loaded objects")


def ld_order(name):
    return LD_STATISTICS.index(name) if name in LD_STATISTICS else len(LD_STATISTICS)


def durations(run):
    """How long the run took, in all and by phase."""
    phases = run.get("phases", [])
    return "%.0f s (%s)" % (run["duration_s"], ", ".join(
        "%s %.0f s" % tuple(kv) for kv in (phases.items() if isinstance(phases, dict)
                                           else phases)))


def median_rows(runs):
    """One row per (protocol, N, subject): the run with the median CPU."""
    groups = collections.defaultdict(list)
    for r in runs:
        groups[(r["protocol"], r["n"], r["subject"])].append(r)
    return {key: dict(median_run(rows, "us_per_exchange"), repeats=len(rows))
            for key, rows in groups.items()}


def marginal(rows, protocol, subject, ns, field="cpu_rusage_s"):
    """CPU per exchange between the two largest N: start-up and first connection cancel."""
    if len(ns) < 2:
        return None
    lo, hi = rows.get((protocol, ns[-2], subject)), rows.get((protocol, ns[-1], subject))
    if not lo or not hi:
        return None
    return (hi[field] - lo[field]) / (hi["exchanges"] - lo["exchanges"]) * 1e6


def largest(rows, protocol, subject):
    """The median row of `subject` at the largest N it ran at, or None."""
    got = [r for (p, _, sub), r in rows.items() if p == protocol and sub == subject]
    return max(got, key=lambda r: r["n"]) if got else None


def paired_ratio(runs, protocol, n):
    """Median over the repeats of node CPU / floor CPU, each node run with the floor run
    that came right after it."""
    node, floor = ([r["us_per_exchange"] for r in runs
                    if r["subject"] == s and r["protocol"] == protocol and r["n"] == n]
                   for s in ("node", "floor"))
    return median(a / b for a, b in zip(node, floor))


def relay_counts(res):
    """The relay counts N the 204 table ran at, in order."""
    return sorted({r["n"] for r in res["runs"]})


def latest(res):
    """The report of a whole run (the 204 table, growth, idle, start-up) in Markdown, the
    matrix's section left out."""
    ns = relay_counts(res)
    rows = median_rows(res["runs"])
    m = res["machine"]
    L = []
    L.append("# tavrinnode benchmark: results of one run")
    L.append("")
    L.append("Run %s with `%s` on: %d CPUs, %s; kernel %s; Debian %s; %d MiB RAM; "
             "libcurl %s; %s; %s." % (res["started"], res["command"], m["nproc"], m["cpu"],
                                       m["kernel"], m["debian"], m["memory_mib"], m["libcurl"],
                                       m["nginx"], m["curl_tool"]))
    L.append("")
    L.append("One cycle over N relay base URLs (distinct paths on one nginx host): N register "
             "POSTs, N heartbeat POSTs, N mailbox GETs. Body sizes: register %d bytes, "
             "heartbeat %d bytes (as nginx saw the node's)." % (
                 res["body_bytes"]["register"], res["body_bytes"]["heartbeat"]))
    L.append("CPU = user + system of the whole process (all threads), start-up included; "
             "`stat` from /proc/PID/stat at the end of the cycle (10 ms ticks), `rusage` from "
             "wait4 at exit (µs). For the curl tool: the sum over its 3N processes. Memory at "
             "the end of the cycle, in KiB; for the curl tool the largest peak RSS of one "
             "process. Node and floor: median of %d runs by CPU." % max(
                 r["repeats"] for r in rows.values()))
    L.append("")
    L += head(["protocol", "N", "subject", "accepted (reg/hb/mail)", "CPU µs/exchange rusage",
               "stat", "wall ms/cycle", "VmRSS", "Rss", "Pss", "Private_Dirty", "peak RSS",
               "TCP conns"], "lrllrrrrrrrrr")
    for protocol in PROTOCOLS:
        for n in ns:
            for subject in SUBJECTS:
                r = rows.get((protocol, n, subject))
                if not r:
                    continue
                acc = r["accepted"]
                L.append("| %s | %d | %s | %d/%d/%d%s | %s | %s | %s | %s | %s | %s | %s | %s "
                         "| %d |" % (
                             PROTOCOL_NAMES[protocol], n, SUBJECT_NAMES[subject],
                             acc["register"], acc["heartbeat"], acc["mailbox"],
                             " **VOID**" if r["void"] else "",
                             fmt(r["us_per_exchange"]), fmt(r["us_per_exchange_stat"], "%.0f"),
                             fmt(r["wall_s"] * 1e3 if r["wall_s"] is not None else None),
                             fmt(r["vmrss_kb"], "%d"), fmt(r["rss_kb"], "%d"),
                             fmt(r["pss_kb"], "%d"), fmt(r["private_dirty_kb"], "%d"),
                             fmt(r["vmhwm_kb"], "%d"), r["connections"]))
    L.append("")

    L.append("Steady cost per exchange (CPU difference between N = %s and N = %s over the "
             "extra exchanges; start-up and connection set-up cancel out), µs:" % (
                 ns[-2] if len(ns) > 1 else "?", ns[-1]))
    L.append("")
    curl = "curl tool" + ("" if any(k[1:] == (ns[-1], "curl") for k in rows) else
                          " (per exchange at its largest N: a process per request)")
    L += head(["protocol", "tavrinnode (user + system)", "floor (user + system)", curl,
               "node / floor"], "lrrrr")
    for protocol in PROTOCOLS:
        mg = {s: marginal(rows, protocol, s, ns) for s in SUBJECTS}
        if mg["curl"] is None and largest(rows, protocol, "curl"):
            mg["curl"] = largest(rows, protocol, "curl")["us_per_exchange"]
        split = {s: "%s (%s + %s)" % (fmt(mg[s]), fmt(marginal(rows, protocol, s, ns,
                                                                "cpu_user_s")),
                                      fmt(marginal(rows, protocol, s, ns, "cpu_system_s")))
                 for s in ("node", "floor")}
        ratio = mg["node"] / mg["floor"] if mg["node"] and mg["floor"] else None
        L.append("| %s | %s | %s | %s | %s |" % (PROTOCOL_NAMES[protocol], split["node"],
                                                split["floor"], fmt(mg["curl"]),
                                                fmt(ratio, "%.2f")))
    L.append("")

    targets = []
    top = ns[-1]
    # (other subject, how many times the node's cost it may be at most, as text)
    bounds = (("floor", 1.5, "1.5 x the floor"), ("curl", 1 / 50, "1/50 of the curl tool"))
    for protocol in PROTOCOLS:
        node = rows.get((protocol, top, "node"))
        for other, factor, text in bounds:
            # The curl tool's cost per exchange is its process's, whatever N.
            them = rows.get((protocol, top, other)) if other == "floor" else largest(
                rows, protocol, other)
            if not node or not them:
                continue
            q = node["us_per_exchange"] / them["us_per_exchange"]
            measured = "%.1f vs %.1f µs: %s" % (node["us_per_exchange"], them["us_per_exchange"],
                                                 "%.2f x" % q if q >= 0.1 else "1/%.0f" % (1 / q))
            if other == "floor":
                # Each node run is followed by a floor run; the ratio within a pair shares the
                # moment's machine state (another process on the other core slows both).
                q = paired_ratio(res["runs"], protocol, top)
                measured += "; median of %d back-to-back pairs %.2f x" % (node["repeats"], q)
            targets.append(("CPU per exchange, node <= %s, %s, N = %d%s"
                            % (text, PROTOCOL_NAMES[protocol], top,
                               "" if them["n"] == top else " (curl tool: N = %d)" % them["n"]),
                            measured,
                            q <= factor and not node["void"] and not them["void"]))
    all_node_runs = [r for r in res["runs"] if r["subject"] == "node"]
    if all_node_runs:
        worst = max(r["connections"] for r in all_node_runs)
        targets.append(("One connection per relay host, every node run (%d runs, HTTP/1.1 "
                        "and HTTP/2)" % len(all_node_runs),
                        "at most %d connection(s) per run" % worst, worst == 1))
    for protocol in PROTOCOLS:
        per = [rows.get((protocol, n, "node")) for n in ns]
        if all(per) and len(per) >= 2:
            a, b = per[-2]["us_per_exchange"], per[-1]["us_per_exchange"]
            targets.append(("Cost per exchange flat in N, node, %s" % PROTOCOL_NAMES[protocol],
                            ", ".join("N=%d: %.1f" % (n, r["us_per_exchange"])
                                      for n, r in zip(ns, per)) + " µs",
                            b <= a * 1.10))
    g = res.get("growth")
    if g:
        s = g["snapshots"]
        c1, c2, cl = s["1"], s["2"], s[str(g["cycles"])]  # keys are text after JSON
        targets.append(("Private_Dirty <= 2.5 MiB with 3 HTTPS relays",
                        "%d KiB after cycle 2, %d KiB after cycle %d" % (
                            c2["private_dirty_kb"], cl["private_dirty_kb"], g["cycles"]),
                        max(c2["private_dirty_kb"], cl["private_dirty_kb"]) <= 2.5 * KIB
                        and not g["void"]))
        growth_kb = cl["vmrss_kb"] - c2["vmrss_kb"]
        targets.append(("No growth from cycle 2 to cycle %d (3 HTTPS relays; noise bound "
                        "64 KiB)" % g["cycles"],
                        "VmRSS %d -> %d KiB (%+d), Private_Dirty %d -> %d KiB (%+d)" % (
                            c2["vmrss_kb"], cl["vmrss_kb"], growth_kb,
                            c2["private_dirty_kb"], cl["private_dirty_kb"],
                            cl["private_dirty_kb"] - c2["private_dirty_kb"]),
                        growth_kb <= 64 and cl["private_dirty_kb"] - c2["private_dirty_kb"] <= 64))
        targets.append(("One connection per relay host for the whole growth run (%d cycles)"
                        % g["cycles"],
                        "%d connections for 3 hosts (%s)" % (
                            g["connections"], ", ".join(
                                "port %s: %d" % kv for kv in sorted(
                                    g["connections_per_port"].items()))),
                        g["connections"] == 3 and
                        all(v == 1 for v in g["connections_per_port"].values())))
        big = rows.get(("h2", top, "node"))
        if big:
            d = big["vmrss_kb"] - c1["vmrss_kb"]
            targets.append(("The %d-relay cycle within 1 MiB of the 3-relay one (HTTPS, cycle 1)"
                            % top,
                            "VmRSS %d vs %d KiB (%+d); Private_Dirty %d vs %d KiB" % (
                                big["vmrss_kb"], c1["vmrss_kb"], d, big["private_dirty_kb"],
                                c1["private_dirty_kb"]),
                            abs(d) <= KIB))
    idle = res.get("idle")
    if idle:
        targets.append(("Idle: at most 2 voluntary context switches per tick, all threads",
                        "%.2f per tick over %d ticks (%.1f s), %d thread(s); involuntary %.2f" % (
                            idle["voluntary_per_tick"], idle["ticks"], idle["seconds"],
                            idle["end"]["threads"], idle["involuntary_per_tick"]),
                        idle["voluntary_per_tick"] <= 2))
    L.append("## Targets")
    L.append("")
    L += target_rows(targets)
    L.append("")

    if g:
        L.append("## Growth: 3 HTTPS relays (3 nginx ports, HTTP/2), %d cycles at the real "
                 "15 s period" % g["cycles"])
        L.append("")
        L += head(["after cycle", "VmRSS", "Rss", "Pss", "Private_Dirty", "CPU s (stat)"],
                  "rrrrrr")
        shown = sorted({1, 2, 3, 5, 10, 15, g["cycles"]} & {int(k) for k in g["snapshots"]})
        for k in shown:
            v = g["snapshots"][str(k)]
            L.append("| %d | %d | %d | %d | %d | %.2f |" % (k, v["vmrss_kb"], v["rss_kb"],
                                                           v["pss_kb"], v["private_dirty_kb"],
                                                           v["cpu_stat_s"]))
        L.append("")
        steps = []
        for k in range(2, g["cycles"] + 1):
            a, b = g["snapshots"][str(k - 1)], g["snapshots"][str(k)]
            if b["vmrss_kb"] != a["vmrss_kb"]:
                steps.append("cycle %d %+d" % (k, b["vmrss_kb"] - a["vmrss_kb"]))
        L.append("VmRSS read after every cycle; it changed at: %s (KiB)." % (
            ", ".join(steps) or "no cycle"))
        L.append("")
        L.append("Outcomes: %s; nginx saw %d requests (%s)." % (
            ", ".join("%s %d" % kv for kv in sorted(g["counts"].items())), g["requests"],
            ", ".join("%s %d" % kv for kv in sorted(g["protocols"].items()))))
        L.append("")

    kinds_sources = []
    if g:
        kinds_sources.append(("3 HTTPS relays, after cycle %d" % g["cycles"],
                              g["snapshots"][str(g["cycles"])]))
    for protocol in PROTOCOLS:
        r = rows.get((protocol, top, "node"))
        if r and r.get("by_kind"):
            kinds_sources.append(("%s, N = %d, after cycle 1" % (PROTOCOL_NAMES[protocol], top),
                                  r))
    if kinds_sources:
        L.append("## Where the node's memory is (KiB, from /proc/PID/smaps)")
        L.append("")
        L += head(["run", "kind", "Rss", "Pss", "Private_Dirty"], "llrrr")
        for name, src in kinds_sources:
            bk = src.get("by_kind")
            if not bk:
                continue
            for kind in ("program", "shared libraries", "heap", "anonymous", "other"):
                v = bk["kinds"].get(kind)
                if v:
                    L.append("| %s | %s | %d | %d | %d |" % (
                        name, kind + (" (%d)" % bk["library_count"]
                                      if kind == "shared libraries" else ""),
                        v.get("Rss", 0), v.get("Pss", 0), v.get("Private_Dirty", 0)))
            L.append("| %s | largest libraries by Pss | %s | | |" % (
                name, ", ".join("%s %d" % (lib, c.get("Pss", 0))
                                for lib, c in bk["top_libraries"])))
        L.append("")

    st = res.get("startup")
    if st:
        L.append("## Start-up (median of %d runs)" % st["print_key"]["runs"])
        L.append("")
        L += head(["program", "wall ms", "CPU ms", "user ms", "system ms"], "lrrrr")
        for key, name in (("print_key", "tavrinnode -print-key (load the key, report, exit)"),
                          ("empty_linked", "empty program linked to libcurl + libsodium"),
                          ("empty", "empty program, libc only")):
            v = st[key]
            L.append("| %s | %.2f | %.2f | %.2f | %.2f |" % (
                name, v["wall_ms"], v["cpu_ms"], v["user_ms"], v["system_ms"]))
        lib_ms = st["empty_linked"]["wall_ms"] - st["empty"]["wall_ms"]
        L.append("")
        ld = st["ld_statistics"]
        L.append("The dynamic libraries (%d objects by ldd) cost %.2f ms of wall time and %.2f ms "
                 "of CPU of the %.2f ms start-up (empty linked minus empty). Dynamic loader, "
                 "LD_DEBUG=statistics: %s." % (
                     st["libraries"], lib_ms,
                     st["empty_linked"]["cpu_ms"] - st["empty"]["cpu_ms"],
                     st["print_key"]["wall_ms"],
                     ", ".join("%s %d%s" % (k, ld[k], " cycles" if "time" in k else "")
                               for k in sorted(ld, key=ld_order)) or "not reported"))
        L.append("")
    if idle:
        L.append("## Idle")
        L.append("")
        L.append("Empty relay set (`-relay ,`), %d ticks seen as status file writes over %.1f s: "
                 "voluntary context switches %d -> %d, involuntary %d -> %d, threads %d -> %d; "
                 "stopped cleanly on SIGTERM: %s." % (
                     idle["ticks"], idle["seconds"], idle["start"]["voluntary"],
                     idle["end"]["voluntary"], idle["start"]["involuntary"],
                     idle["end"]["involuntary"], idle["start"]["threads"],
                     idle["end"]["threads"], "yes" if idle["stopped_cleanly"] else "no"))
        L.append("")
    for note in res["notes"]:
        L.append("Note: " + note)
    return "\n".join(L) + "\n"


def plot(res, folder):
    """cpu_memory.dat and, with gnuplot, cpu_memory.png: CPU per exchange and peak memory
    against N for the three subjects and both protocols."""
    ns = relay_counts(res)
    rows = median_rows(res["runs"])
    dat = os.path.join(folder, "cpu_memory.dat")
    series = []
    with open(dat, "w") as f:
        f.write("# N  cpu_us_per_exchange  peak_rss_mib  (median runs; blocks: subject/protocol)\n")
        for subject in SUBJECTS:
            for protocol in PROTOCOLS:
                pts = [rows.get((protocol, n, subject)) for n in ns]
                pts = [p for p in pts if p]
                if not pts:
                    continue
                f.write("# %s %s\n" % (SUBJECT_NAMES[subject], PROTOCOL_NAMES[protocol]))
                for p in pts:
                    f.write("%d %.3f %.3f\n" % (p["n"], p["us_per_exchange"],
                                                p["vmhwm_kb"] / KIB))
                f.write("\n\n")
                series.append((subject, protocol))
    if not os.access(GNUPLOT, os.X_OK):
        res["notes"].append("gnuplot missing: no picture")
        return None
    colours = {"node": "#1f5fbf", "floor": "#2a9d3a", "curl": "#c8321e"}
    plots = []
    for i, (subject, protocol) in enumerate(series):
        plots.append("'%s' index %d using 1:%%d with linespoints lw 2 pt 7 ps 1.2 dt %d "
                     "lc rgb '%s' title '%s, %s'" % (
                         os.path.basename(dat), i, 1 if protocol == "http1" else 2, colours[subject],
                         SUBJECT_NAMES[subject], PROTOCOL_NAMES[protocol]))
    png = os.path.join(folder, "cpu_memory.png")
    script = """\
set terminal pngcairo size 1400,560 font 'DejaVu Sans,11'
set output '{png}'
set multiplot layout 1,2 title 'One cycle of N relays on a loopback nginx: tavrinnode, the floor, the curl tool ({machine})'
set logscale x
set xrange [0.7:1500]
set xtics ({xtics})
set grid
set key bottom left
set logscale y
set xlabel 'N (relay base URLs; 3N exchanges)'
set ylabel 'CPU per exchange, µs (user+system, start-up included)'
set title 'CPU per exchange'
plot {cpu}
unset logscale y
set yrange [0:*]
set ylabel 'peak resident memory, MiB (one process)'
set title 'Memory'
set key bottom right
plot {mem}
unset multiplot
""".format(png=os.path.basename(png), xtics=", ".join(str(n) for n in ns),
           machine="%d CPUs, %s" % (res["machine"]["nproc"], res["machine"]["cpu"]),
           cpu=", ".join(p % 2 for p in plots), mem=", ".join(p % 3 for p in plots))
    with open(os.path.join(folder, "cpu_memory.gnuplot"), "w") as f:
        f.write(script)
    run_quiet([GNUPLOT, "cpu_memory.gnuplot"], cwd=folder)
    return png


# ---------------------------------------------------------------- the files


def before(folder):
    """The recorded figures of the node before its changes: before.json in `folder`, else
    the one recorded in bench/results; None when there is none."""
    for path in (os.path.join(folder, "before.json"), os.path.join(HERE, "results", "before.json")):
        if os.path.exists(path):
            with open(path) as f:
                return json.load(f)
    return None


def first_cycle_ratios(res):
    """{(protocol, N): (node, floor)} instructions per exchange of a --first-cycle run."""
    ns = res["ns"]
    base = ns[0]
    out = {}
    for protocol in PROTOCOLS:
        by_subject = res["instructions"][protocol]
        for n in ns[1:]:
            out[(protocol, n)] = tuple(
                (by_subject[s][str(n)] - by_subject[s][str(base)]) / (3 * (n - base))
                for s in ("node", "floor"))
    return out


def first_cycle(res, before=None):
    """The Markdown of a --first-cycle run: instructions per exchange, node against floor,
    beside the ratio of the run `before` (the node before its endpoints were parsed once)."""
    base = res["ns"][0]
    L = ["# tavrinnode benchmark: the first cycle", "",
         "Run %s with `bench/bench.py --first-cycle`, %.0f s. One cycle of N relays on one nginx "
         "(N register POSTs, N heartbeat POSTs, N mailbox GETs, all answered 204), the whole "
         "process under callgrind; per exchange: (I(N) - I(%d)) / (3 (N - %d)), so that start-up "
         "and the first connection cancel. The node checks and places each endpoint URL at its "
         "first use, in this cycle." % (res["started"], res["duration_s"], base, base), "",
         "| transport | N | node instr/exch | floor instr/exch | node / floor | before |",
         "|---|---:|---:|---:|---:|---:|"]
    was = first_cycle_ratios(before) if before else {}
    for (protocol, n), (node, floor) in first_cycle_ratios(res).items():
        earlier = was.get((protocol, n))
        L.append("| %s | %d | %s | %s | %.2f | %s |" % (
            PROTOCOL_NAMES[protocol], n, fmt(node, "%.0f"), fmt(floor, "%.0f"), node / floor,
            "%.2f" % (earlier[0] / earlier[1]) if earlier else "–"))
    if before:
        L += ["", "Before: the node of commit baa29bb, run %s the same way "
                  "(results/first_cycle_before.json)." % before["started"]]
    return "\n".join(L) + "\n"


def write_first_cycle(folder, res):
    before = None
    path = os.path.join(folder, "first_cycle_before.json")
    if os.path.exists(path):
        with open(path) as f:
            before = json.load(f)
    text = first_cycle(res, before)
    with open(os.path.join(folder, "first_cycle.md"), "w") as f:
        f.write(text)
    return text


def write_matrix(folder, mres):
    """Writes matrix.md, matrix.dat and matrix.png into `folder` from the matrix's results
    `mres`; returns the matrix's section for latest.md."""
    png = report_matrix.plot(mres, folder)
    text = report_matrix.report(mres, before(folder))
    if png:
        text += "\n![The answer matrix](matrix.png)\n"
    run = mres["run"]
    with open(os.path.join(folder, "matrix.md"), "w") as f:
        f.write("# tavrinnode benchmark: the answer matrix\n\nRun %s with `%s`: %s.\n\n"
                % (run["started"], run["command"], durations(run)) + text)
    return text


def write_latest(folder, res, mres=None):
    """Writes latest.md and the cpu_memory files into `folder` from the results `res` of a
    whole run, with the matrix's section from `mres` (whose own files it writes too);
    returns the text of latest.md."""
    mtext = write_matrix(folder, mres) if mres else ""
    png = plot(res, folder)
    text = latest(res)
    if png:
        text += "\n![CPU per exchange and memory against N](cpu_memory.png)\n"
    text += "\n" + mtext
    text += "\nThe run took %s.\n" % durations(res)
    with open(os.path.join(folder, "latest.md"), "w") as f:
        f.write(text)
    return text


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--results", default=os.path.join(HERE, "results"))
    p.add_argument("--matrix", action="store_true", help="matrix.md alone, from matrix.json")
    a = p.parse_args()
    mres = None
    if os.path.exists(os.path.join(a.results, "matrix.json")):
        with open(os.path.join(a.results, "matrix.json")) as f:
            mres = json.load(f)
    if a.matrix:
        print(write_matrix(a.results, mres))
        return 0
    with open(os.path.join(a.results, "latest.json")) as f:
        res = json.load(f)
    if mres is not None and "run" not in mres:  # recorded before the matrix kept its own
        mres["run"] = {k: res[k] for k in ("started", "command", "duration_s", "phases")}
    print(write_latest(a.results, res, mres))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
