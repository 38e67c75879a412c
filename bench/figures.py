"""How the reports pick and show the bench's figures: the median of repeated runs, ratios,
and the text of a figure in a table."""

import statistics


def fmt(v, pattern="%.1f", none="–"):
    """`v` in `pattern`, or `none` when there is no figure."""
    return none if v is None else pattern % v


def kilo(v):
    """Instructions in K or M."""
    if v is None:
        return "–"
    return "%.2f M" % (v / 1e6) if v >= 1e6 else "%.0f K" % (v / 1e3)


def ratio(a, b):
    return a / b if a is not None and b else None


def verdict(ok):
    return "met" if ok else "**not met**"


def head(titles, align):
    """The first two lines of a Markdown table: the column `titles`, and `align`, a letter
    a column ("l" left, "r" right)."""
    return ["| %s |" % " | ".join(titles),
            "|" + "".join("---:|" if a == "r" else "---|" for a in align)]


def target_rows(targets):
    """The Markdown table of `targets`, (target, what was measured, met) triples."""
    return head(["target", "measured", "verdict"], "lll") + [
        "| %s | %s | %s |" % (name, measured, verdict(ok)) for name, measured, ok in targets]


def median(values):
    """The median of the figures in `values` that are there; None when none is."""
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def pick(rows, **match):
    """The rows whose fields have the values in `match`."""
    return [r for r in rows if all(r.get(k) == v for k, v in match.items())]


def median_run(rows, field):
    """The run of `rows` with the median `field` (of two in the middle, the lower), whose
    other figures are then those of one real run; None for no rows."""
    rows = sorted(rows, key=lambda r: r.get(field, 0))
    return rows[(len(rows) - 1) // 2] if rows else None
