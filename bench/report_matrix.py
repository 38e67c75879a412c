"""The answer matrix's report (bench/matrix.py measures): its figures per cell, the
variants', the targets judged, the Markdown and the picture."""

import os

from figures import fmt, head, kilo, median, median_run, pick, ratio, target_rows
from harness import GNUPLOT, JSON_ANSWER, KIB, SHAPE_NAMES, TRANSPORT_NAMES, run_quiet
from matrix import HOSTS, IDLE_TIMEOUT, SHAPES, SUBJECTS, TRANSPORTS, cell_name

BOUNDS = {"instructions": 1.2, "cert_dir": 1.5, "resumed": 0.95, "private_dirty_kb": KIB}


def steady(rows, field, ns, **match):
    """The figure per exchange between the two relay counts: the difference of the medians
    at each count over the difference of their exchanges."""
    lo, hi = min(ns), max(ns)
    a = pick(rows, n=lo, **match)
    b = pick(rows, n=hi, **match)
    if not a or not b or any(r["void"] for r in a + b):
        return None
    return (median(r[field] for r in b) - median(r[field] for r in a)) / (
        b[0]["exchanges"] - a[0]["exchanges"])


def cells(res):
    """Per cell of the matrix: steady instructions and CPU per exchange for node and floor,
    and the largest run's connections, handshakes and memory (its median run)."""
    s = res["settings"]
    out = {}
    for transport in TRANSPORTS:
        for shape in SHAPES:
            c = {}
            for subject in SUBJECTS:
                m = dict(subject=subject, transport=transport, shape=shape)
                top = median_run(pick(res["runs"], kind="native", n=max(s["ns"]), **m), "cpu_s")
                c[subject] = {
                    "instructions": steady(res["counted"], "instructions", s["callgrind_ns"],
                                           kind="counted", **m),
                    "first_cycle": steady(res["counted"], "first_cycle_instructions",
                                          s["callgrind_ns"], kind="counted", **m),
                    "cpu_us": (lambda v: v * 1e6 if v is not None else None)(
                        steady(res["runs"], "cpu_s", s["ns"], kind="native", **m)),
                    "top": top,
                    "void": any(r["void"] for r in pick(res["runs"], kind="native", **m) +
                                pick(res["counted"], **m))}
            out[(transport, shape)] = c
    return out


def new_connection_cost(res):
    """Per new TLS connection, per subject and with or without SSL_CERT_DIR: CPU seconds
    (`cpu`) and instructions (`instructions`), each the difference of two relay counts over
    the difference of their connections."""
    out = {}
    for subject in SUBJECTS:
        for folder in (False, True):
            c = {}
            for key, kind, field, ns in (
                    ("cpu", "new-connection", "cpu_s", res["settings"]["cert_dir_ns"]),
                    ("instructions", "new-connection-counted", "instructions",
                     res["settings"]["cert_dir_callgrind_ns"])):
                rows = pick(res["new_connection"], kind=kind, subject=subject, cert_dir=folder)
                lo, hi = pick(rows, n=min(ns)), pick(rows, n=max(ns))
                c[key] = None
                if lo and hi and not any(r["void"] for r in lo + hi):
                    d_conn = (median(r["connections"] for r in hi) -
                              median(r["connections"] for r in lo))
                    d = median(r[field] for r in hi) - median(r[field] for r in lo)
                    c[key] = d / d_conn if d_conn else None
            out[(subject, folder)] = c
    return out


def last_round(row):
    """Instructions per exchange of a counted run's last round."""
    return row["round_instructions"][-1] / (3 * row["relays"])


def tls_text(row):
    if not row or row["transport"] == "http1":
        return "–"
    return "%d / %d" % (row["tls"]["full"], row["tls"]["resumed"])


def targets(res, table, before):
    """The matrix's targets as (target, what was measured, met) triples; the memory target
    compares with the figures `before` (results/before.json), when there are any."""
    out = []
    # Instructions per exchange, every cell.
    met, worst, missing = [], None, []
    for (transport, shape), c in table.items():
        q = ratio(c["node"]["instructions"], c["floor"]["instructions"])
        if q is None:
            missing.append(cell_name(shape, transport))
            continue
        if q <= BOUNDS["instructions"]:
            met.append(q)
        if worst is None or q > worst[0]:
            worst = (q, transport, shape)
    if worst:
        q, transport, shape = worst
        c = table[(transport, shape)]
        text = "%d of %d cells within 1.2 x; worst %s: %s vs %s per exchange (%.2f x)" % (
            len(met), len(table), cell_name(shape, transport), kilo(c["node"]["instructions"]),
            kilo(c["floor"]["instructions"]), q)
        if missing:
            text += "; no figure for " + ", ".join(missing)
        out.append(("Instructions per exchange, node <= 1.2 x the floor, every cell of the "
                    "matrix (callgrind, N = %s)" % " to ".join(
                        str(n) for n in res["settings"]["callgrind_ns"]),
                    text, len(met) == len(table)))
    # One connection per relay host per cycle for answers of at most 64 KiB.
    small = [s for s in SHAPES if s != "100k"]
    runs = [r for r in res["runs"] if r["kind"] == "native" and r["subject"] == "node"
            and r["shape"] in small]
    bad = [r for r in runs if r["connections"] != 1]
    parts = ["matrix (one host, server keeps connections, %d runs): %s" % (
        len(runs), "1 connection each" if not bad else "%d runs with more, up to %d (%s)" % (
            len(bad), max(r["connections"] for r in bad),
            ", ".join(sorted({"%s %s" % (SHAPE_NAMES[r["shape"]],
                                         TRANSPORT_NAMES[r["transport"]]) for r in bad}))))]
    ok = not bad and bool(runs)
    for r in res["keep_open"]:
        good = r["connections"] == HOSTS and r["per_host_most"] == 1
        ok = ok and good
        parts.append("%d hosts kept open, %s, %d cycles: %d connections" % (
            HOSTS, TRANSPORT_NAMES[r["transport"]], len(r["rounds"]), r["connections"]))
    for r in (x for x in res["idle_close"] if x["subject"] == "node"):
        per_round = [x["new_connections"] + x["kept_connections"] for x in r["rounds"]]
        good = all(v == r["n"] for v in per_round)
        ok = ok and good
        parts.append("%d hosts closing idle ones, %s%s: %s per cycle" % (
            r["n"], TRANSPORT_NAMES[r["transport"]],
            " (callgrind)" if r["kind"].endswith("counted") else "",
            ", ".join(str(v) for v in per_round)))
    out.append(("One connection per relay host per cycle, every answer of at most 64 KiB",
                "; ".join(parts), ok))
    # SSL_CERT_DIR.
    cost = new_connection_cost(res)
    a, b = cost.get(("node", False)), cost.get(("node", True))
    if a and b and a["instructions"] and b["instructions"]:
        q = b["instructions"] / a["instructions"]
        text = "%s vs %s instructions per connection: %.1f x" % (
            kilo(b["instructions"]), kilo(a["instructions"]), q)
        if a["cpu"] and b["cpu"]:
            text += "; CPU %.2f ms vs %.2f ms: %.1f x" % (b["cpu"] * 1e3, a["cpu"] * 1e3,
                                                         b["cpu"] / a["cpu"])
        out.append(("With SSL_CERT_DIR set, a new TLS connection <= 1.5 x one without it "
                    "(node, callgrind)", text, q <= BOUNDS["cert_dir"]))
    # The roots read once.
    node_opens = [r for r in res["opens"] if r["subject"] == "node"]
    if node_opens:
        parts, ok = [], True
        for r in node_opens:
            good = r["bundle_opens"] <= 1 and r["folder_most"] <= 1
            ok = ok and good and not r["void"]
            parts.append("%s: bundle opened %d times, folder files %d opens (%d files)" % (
                "with SSL_CERT_DIR" if r["cert_dir"] else "SSL_CERT_FILE only",
                r["bundle_opens"], r["folder_opens"], r["folder_files"]))
        out.append(("The roots opened and parsed once per process (node, %d new TLS "
                    "connections, strace)" % node_opens[0]["connections"],
                    "; ".join(parts), ok))
    # Resumption after the first cycle.
    rows = [r for r in res["idle_close"] if r["subject"] == "node"]
    if rows:
        parts, ok = [], True
        for r in rows:
            later = r["rounds"][1:]
            full = sum(x["tls"]["full"] for x in later)
            resumed = sum(x["tls"]["resumed"] for x in later)
            share = resumed / (full + resumed) if full + resumed else 0.0
            ok = ok and share >= BOUNDS["resumed"] and not r["void"]
            parts.append("%s%s: %d of %d resumed (%.0f %%)" % (
                TRANSPORT_NAMES[r["transport"]],
                " (callgrind)" if r["kind"].endswith("counted") else "",
                resumed, full + resumed, share * 100))
        out.append(("Servers closing idle connections (%s), %d hosts: >= 95 %% of "
                    "handshakes after the first cycle resumed (node; under callgrind %s "
                    "hosts)" % (IDLE_TIMEOUT, HOSTS, ", ".join(sorted({
                        str(r["n"]) for r in rows if r["kind"].endswith("counted")}))),
                    "; ".join(parts), ok))
    # Memory at 1000 relays on one host.
    if not before:
        return out
    n = max(res["settings"]["ns"])
    parts, ok = [], True
    for transport in TRANSPORTS:
        for shape in SHAPES:
            top = table[(transport, shape)]["node"]["top"]
            if not top or "private_dirty_kb" not in top:
                continue
            d = top["private_dirty_kb"] - before["private_dirty_kb"][transport][shape]
            ok = ok and d <= BOUNDS["private_dirty_kb"]
            parts.append("%s %s %d (%+d)" % (SHAPE_NAMES[shape], TRANSPORT_NAMES[transport],
                                             top["private_dirty_kb"], d))
    refs = []
    for r in res["runs"]:
        if r["kind"] == "one-cert" and "private_dirty_kb" in r:
            d = r["private_dirty_kb"] - before["one_cert_private_dirty_kb"][r["transport"]]
            ok = ok and d <= BOUNDS["private_dirty_kb"]
            refs.append("%s %d (%+d)" % (TRANSPORT_NAMES[r["transport"]], r["private_dirty_kb"], d))
    if parts:
        out.append(("Node Private_Dirty at %d relays (one host) within 1 MiB of the node "
                    "before these changes, cell by cell, the same roots trusted (%s)"
                    % (n, before["commit"]),
                    "KiB: " + ", ".join(parts) + (
                        "; with a one-certificate CA file instead of the roots, 204: %s" %
                        ", ".join(refs) if refs else ""), ok))
    return out


def report(res, before=None):
    """The matrix's section of the report, in Markdown."""
    table = cells(res)
    s = res["settings"]
    t = res["trust"]
    L = []
    L.append("## The answer matrix")
    L.append("")
    L.append("One cycle of N relays (distinct paths on one nginx host that keeps connections "
             "open): N register POSTs, N heartbeat POSTs, N mailbox GETs, every one answered "
             "alike: 204; 200 with a %d-byte JSON body (application/json); 200 with a %d KiB "
             "body. Over plain HTTP/1.1, HTTPS with HTTP/1.1 only (nginx without http2) and "
             "HTTPS with HTTP/2. The trusted roots are the system's %d with the test CA added "
             "(SSL_CERT_FILE = that bundle, no SSL_CERT_DIR). The floor reads every answer "
             "to its end and keeps its connection. Instructions: callgrind, the second cycle "
             "of two (a long-running node's steady state; the first, counted from the moment "
             "the subject waits for its first answer, also pays once per relay for checking "
             "and placing its URLs, and is shown below), the difference between N = %d and "
             "N = %d over the difference of exchanges. CPU: rusage, the same difference "
             "between N = %d and N = %d, medians "
             "of %d runs. Connections, TLS handshakes (full / resumed, per connection) and "
             "Private_Dirty (KiB, at the end of the cycle): the median run at N = %d." % (
                 len(JSON_ANSWER), 100, t["system_roots"], min(s["callgrind_ns"]),
                 max(s["callgrind_ns"]), min(s["ns"]), max(s["ns"]), s["repeat"],
                 max(s["ns"])))
    L.append("")
    L += head(["answer", "transport", "node instr/exch", "floor instr/exch", "node / floor",
               "node CPU µs/exch", "floor CPU µs/exch", "node / floor", "node conns",
               "floor conns", "node TLS full / resumed", "floor TLS", "node Private_Dirty"],
              "llrrrrrrrrrrr")
    for transport in TRANSPORTS:
        for shape in SHAPES:
            c = table[(transport, shape)]
            nd, fl = c["node"], c["floor"]
            L.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                SHAPE_NAMES[shape] + (" **VOID**" if nd["void"] or fl["void"] else ""),
                TRANSPORT_NAMES[transport], kilo(nd["instructions"]),
                kilo(fl["instructions"]),
                fmt(ratio(nd["instructions"], fl["instructions"]), "%.2f"),
                fmt(nd["cpu_us"]), fmt(fl["cpu_us"]),
                fmt(ratio(nd["cpu_us"], fl["cpu_us"]), "%.2f"),
                fmt(nd["top"] and nd["top"]["connections"], "%d"),
                fmt(fl["top"] and fl["top"]["connections"], "%d"),
                tls_text(nd["top"]), tls_text(fl["top"]),
                fmt(nd["top"] and nd["top"].get("private_dirty_kb"), "%d")))
    L.append("")
    L.append("The first cycle, instructions per exchange (the node checks and places each "
             "endpoint URL at its first use and keeps the result):")
    L.append("")
    L += head(["answer", "transport", "node, first cycle", "floor, first cycle", "node / floor"],
              "llrrr")
    for transport in TRANSPORTS:
        for shape in SHAPES:
            nd, fl = table[(transport, shape)]["node"], table[(transport, shape)]["floor"]
            L.append("| %s | %s | %s | %s | %s |" % (
                SHAPE_NAMES[shape], TRANSPORT_NAMES[transport], kilo(nd["first_cycle"]),
                kilo(fl["first_cycle"]), fmt(ratio(nd["first_cycle"], fl["first_cycle"]),
                                             "%.2f")))
    L.append("")
    refs = [r for r in res["runs"] if r["kind"] == "one-cert"]
    if refs:
        L.append("The same node at N = %d with 204 answers and a one-certificate CA file "
                 "(as the older figures were taken): Private_Dirty %s KiB." % (
                     max(s["ns"]), ", ".join("%s %d" % (TRANSPORT_NAMES[r["transport"]],
                                                        r.get("private_dirty_kb", 0))
                                             for r in refs)))
        L.append("")

    cost = new_connection_cost(res)
    if res["new_connection"]:
        L.append("### SSL_CERT_DIR set")
        L.append("")
        L.append("A new TLS connection with the roots as a bundle only, and with SSL_CERT_DIR "
                 "also set (a hashed folder of the same %d certificates): HTTPS HTTP/1.1 only, "
                 "204, a server that closes each connection after its answer and resumes no "
                 "session (a full handshake per request). Instructions: callgrind, counted "
                 "from the first answer, between N = %d and N = %d relays over the difference "
                 "of connections. CPU: rusage, between N = %d and N = %d, medians of %d runs." % (
                     t["roots"], min(s["cert_dir_callgrind_ns"]),
                     max(s["cert_dir_callgrind_ns"]), min(s["cert_dir_ns"]),
                     max(s["cert_dir_ns"]), s["repeat"]))
        L.append("")
        L += head(["subject", "instructions per new connection, bundle only",
                   "with SSL_CERT_DIR", "ratio", "CPU ms per new connection, bundle only",
                   "with SSL_CERT_DIR", "ratio"], "lrrrrrr")
        for subject in SUBJECTS:
            a, b = cost.get((subject, False)) or {}, cost.get((subject, True)) or {}
            ia, ib = a.get("instructions"), b.get("instructions")
            ca, cb = a.get("cpu"), b.get("cpu")
            L.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                "tavrinnode" if subject == "node" else "floor", kilo(ia), kilo(ib),
                fmt(ratio(ib, ia), "%.1f"), fmt(ca and ca * 1e3, "%.2f"),
                fmt(cb and cb * 1e3, "%.2f"), fmt(ratio(cb, ca), "%.1f")))
        L.append("")
    if res["opens"]:
        L.append("Opens of the roots in one process (strace -f -e trace=openat), %d relays, "
                 "%d new TLS connections:" % (res["opens"][0]["n"],
                                              res["opens"][0]["connections"]))
        L.append("")
        L += head(["subject", "environment", "bundle opened", "folder: opens", "files opened",
                   "most opens of one file"], "llrrrr")
        for r in res["opens"]:
            L.append("| %s | %s | %d | %d | %d | %d |" % (
                "tavrinnode" if r["subject"] == "node" else "floor",
                "SSL_CERT_FILE + SSL_CERT_DIR" if r["cert_dir"] else "SSL_CERT_FILE",
                r["bundle_opens"], r["folder_opens"], r["folder_files"], r["folder_most"]))
        L.append("")

    if res["idle_close"]:
        cg_hosts = [r["n"] for r in res["idle_close"] if r["kind"] == "idle-close-counted"]
        L.append("### Servers that close idle connections after %s, %d hosts" % (
            IDLE_TIMEOUT, HOSTS))
        L.append("")
        L.append("One relay on each of %d addresses (127.0.1.1 to 127.0.1.%d, one nginx "
                 "listening on all of them, one certificate naming them all), 200 + JSON, "
                 "`keepalive_timeout %s`. The node runs real cycles 15 s apart; the floor "
                 "starts each later round once nginx has closed its connections. Per round: "
                 "connections opened (and kept from the round before), TLS handshakes "
                 "full / resumed, requests the floor had to send again, CPU per exchange "
                 "(the threads' schedstat). Round 1 includes the start-up." % (
                     HOSTS, HOSTS, IDLE_TIMEOUT))
        if cg_hosts:
            L.append("Instructions per exchange come from a second run under callgrind (a dump "
                     "at the end of each round, counted from the first answer as in the "
                     "matrix, the gate relay on the first host) over %d hosts, the same "
                     "server: with 100 hosts a round under valgrind outlasts 5 s, and the "
                     "server's timeout would close connections in the middle of it; %d hosts "
                     "are still more than the 5 TLS sessions libcurl keeps by default. Under "
                     "valgrind the node's first cycle may end too late for its connections to "
                     "be closed before the second; the last round is the one compared." % (
                         cg_hosts[0], cg_hosts[0]))
        L.append("")
        L += head(["transport", "subject", "run", "round", "conns new (kept)",
                   "TLS full / resumed", "sent again", "instr/exch", "CPU µs/exch"],
                  "lllrrrrrr")
        for transport in TRANSPORTS:
            for subject in SUBJECTS:
                for r in pick(res["idle_close"], subject=subject, transport=transport):
                    counted = r["kind"] == "idle-close-counted"
                    per = 3 * r["relays"]
                    for k, rd in enumerate(r["rounds"]):
                        instr = r["round_instructions"][k] / per if counted and k < len(
                            r["round_instructions"]) else None
                        cpu = r["round_cpu_s"][k] / per * 1e6 if not counted and k < len(
                            r["round_cpu_s"]) else None
                        L.append("| %s | %s | %s | %d | %d (%d) | %d / %d | %s | %s | %s |" % (
                            TRANSPORT_NAMES[transport],
                            "tavrinnode" if subject == "node" else "floor",
                            "%d hosts, %s" % (r["n"], "callgrind" if counted else "native"),
                            k + 1, rd["new_connections"], rd["kept_connections"],
                            rd["tls"]["full"], rd["tls"]["resumed"],
                            "–" if subject == "node" else (
                                "%d" % r["retried"] if k == 0 else ""),
                            kilo(instr), fmt(cpu)))
        L.append("")
        later = {}
        for transport in TRANSPORTS:
            c = {sub: pick(res["idle_close"], kind="idle-close-counted", subject=sub,
                           transport=transport) for sub in SUBJECTS}
            if c["node"] and c["floor"]:
                later[transport] = last_round(c["node"][0]), last_round(c["floor"][0])
        if later:
            L.append("The last round, over fresh connections, instructions per exchange, node "
                     "vs floor: " + "; ".join(
                         "%s %s vs %s (%.2f x)" % (TRANSPORT_NAMES[t_], kilo(a), kilo(b), a / b)
                         for t_, (a, b) in later.items()) + ".")
            L.append("")
    if res["keep_open"]:
        L.append("Servers that keep idle connections (300 s), %d hosts, 200 + JSON, the node "
                 "over real cycles: %s." % (HOSTS, "; ".join(
                     "%s: %d connections over %d cycles (per cycle new/kept: %s), at most %d "
                     "per host" % (TRANSPORT_NAMES[r["transport"]], r["connections"],
                                   len(r["rounds"]), ", ".join(
                                       "%d/%d" % (x["new_connections"], x["kept_connections"])
                                       for x in r["rounds"]), r["per_host_most"])
                     for r in res["keep_open"])))
        L.append("")

    L.append("### Targets")
    L.append("")
    L += target_rows(targets(res, table, before))
    L.append("")
    for note in res["notes"]:
        L.append("Note: " + note)
    return "\n".join(L) + "\n"


def plot(res, folder):
    """matrix.dat and, with gnuplot, matrix.png: instructions per exchange and connections
    per cycle, node beside floor, for every cell and the idle-close rounds."""
    table = cells(res)
    dat = os.path.join(folder, "matrix.dat")
    short = {"http1": "HTTP/1.1", "https1": "HTTPS h1", "h2": "HTTPS h2"}
    rows = []
    for transport in TRANSPORTS:
        for shape in SHAPES:
            c = table[(transport, shape)]
            rows.append(("%s\\n%s" % (SHAPE_NAMES[shape].replace(" + ", "+"), short[transport]),
                         c["node"]["instructions"], c["floor"]["instructions"],
                         c["node"]["top"] and c["node"]["top"]["connections"],
                         c["floor"]["top"] and c["floor"]["top"]["connections"]))
    for transport in TRANSPORTS:
        c = {sub: pick(res["idle_close"], kind="idle-close-counted", subject=sub,
                       transport=transport) for sub in SUBJECTS}
        n = {sub: pick(res["idle_close"], kind="idle-close", subject=sub, transport=transport)
             for sub in SUBJECTS}
        if c["node"] and c["floor"]:
            conns = [n[sub][0]["rounds"][-1]["new_connections"] if n[sub] else None
                     for sub in SUBJECTS]
            rows.append(("idle close\\n%s, last round" % short[transport],
                         last_round(c["node"][0]), last_round(c["floor"][0]), *conns))
    with open(dat, "w") as f:
        f.write("# cell  node_instr_per_exchange  floor_instr  node_conns  floor_conns\n")
        for r in rows:
            f.write('"%s" %s\n' % (r[0], " ".join("NaN" if v is None else "%g" % v
                                                  for v in r[1:])))
    if not os.access(GNUPLOT, os.X_OK):
        res["notes"].append("gnuplot missing: no picture")
        return None
    png = os.path.join(folder, "matrix.png")
    script = """\
set terminal pngcairo size 1500,620 font 'DejaVu Sans,10'
set output '{png}'
set multiplot layout 1,2 title 'Answer matrix on a loopback nginx: tavrinnode beside the floor ({machine})'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set grid ytics
set xtics rotate by -45 scale 0 font ',9'
set key top left
set ylabel 'instructions per exchange (callgrind, steady)'
set title 'Instructions per exchange'
plot 'matrix.dat' using 2:xtic(1) title 'tavrinnode' lc rgb '#1f5fbf', '' using 3 title 'floor' lc rgb '#2a9d3a'
set yrange [0.5:*]
set ylabel 'TCP connections in the cycle (N = {n} relays; idle close: {hosts} hosts)'
set title 'Connections per cycle'
plot 'matrix.dat' using 4:xtic(1) title 'tavrinnode' lc rgb '#1f5fbf', '' using 5 title 'floor' lc rgb '#2a9d3a'
unset multiplot
""".format(png=os.path.basename(png), n=max(res["settings"]["ns"]), hosts=HOSTS,
           machine="%d CPUs, %s" % (res["machine"]["nproc"], res["machine"]["cpu"]))
    with open(os.path.join(folder, "matrix.gnuplot"), "w") as f:
        f.write(script)
    run_quiet([GNUPLOT, "matrix.gnuplot"], cwd=folder)
    return png
