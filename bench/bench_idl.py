#!/usr/bin/env python3
"""IDL benchmark: time to parse each file of the real-world corpus, velmora against thriftpy2.

    PYTHONPATH=build/dev python3 bench/bench_idl.py            # full run (1-2 minutes)
    PYTHONPATH=build/dev python3 bench/bench_idl.py --quick    # one repeat

Skips (exit 0) when the corpus folder is absent. A file that either library fails to parse
is listed at the end with the error and left out of the totals; the run still exits 0. Each file is parsed as one document with
its includes (bench/idl_corpus.py). thriftpy2 parses the same text: the file and each
file it includes, written to a temporary folder under the include paths the file names,
so its own include resolution finds them (thriftpy2 opens included files itself and would
not accept the assembled text, whose include lines point at files that are not there).

Columns (process CPU time, medians): velmora's time per parse; thriftpy2.load's (what a user calls: it builds
a PLY lexer and LALR parser on every call, then parses); and thriftpy2's parser given a
lexer and parser built once (its parsing alone; included files still get their own).
Ratios are thriftpy2 time / velmora time.
"""
import argparse
import gc
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from idl_corpus import INCLUDE, corpus_files, corpus_root, document_text  # noqa: E402


# Process CPU time: the machine is shared, and waiting for a core is not parsing.
clock = time.process_time


def median_time(fn, repeats, target):
    """Median seconds per call over `repeats` runs of at least `target` seconds each.

    The caller has already made one call (to see that it succeeds), which warms up.
    """
    if repeats == 1 and not target:
        t0 = clock()
        fn()
        return clock() - t0
    k = 1
    while True:
        t0 = clock()
        for _ in range(k):
            fn()
        if clock() - t0 >= target:
            break
        k *= 2
    samples = []
    for _ in range(repeats):
        t0 = clock()
        for _ in range(k):
            fn()
        samples.append((clock() - t0) / k)
    return statistics.median(samples)


def write_with_includes(path, root, dest_dir):
    """Writes `path` and everything it includes under dest_dir; returns the main file."""
    by_name = {}
    for f in corpus_files(root):
        by_name.setdefault(f.name, f)

    def place(src, dest):
        if dest.exists():
            return
        dest.parent.mkdir(parents=True, exist_ok=True)
        text = src.read_text(encoding="utf-8")
        dest.write_text(text, encoding="utf-8")
        for inc in INCLUDE.findall(text):
            target = by_name.get(Path(inc).name)
            if target is not None:
                place(target, dest.parent / inc)

    main = dest_dir / path.name
    place(path, main)
    return main


def fmt(s):
    if s is None:
        return "-"
    return "%.1f us" % (s * 1e6) if s < 1e-3 else "%.2f ms" % (s * 1e3)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="one repeat, short loops")
    args = ap.parse_args()
    repeats = 1 if args.quick else 5
    target = 0 if args.quick else 0.05

    root = corpus_root()
    if root is None:
        print("IDL corpus not found (../shared/idl-corpus or $VELMORA_IDL_CORPUS): skipped")
        return 0
    import velmora

    try:
        import thriftpy2
        import thriftpy2.parser.parser as tp_parser
        from ply import lex, yacc
    except ImportError as e:
        thriftpy2 = None
        print("thriftpy2 not installed (%s): velmora alone" % e)

    files = corpus_files(root)
    docs = [(f, document_text(f, root)) for f in files]
    print("velmora IDL benchmark: %d corpus files under %s, %d repeats" % (len(files), root, repeats))

    def velmora_parse(text):
        velmora.ThriftParser().parse(text)

    tmp = Path(tempfile.mkdtemp(prefix="velmora-idl-"))
    rows, failures = [], []
    try:
        if thriftpy2 is not None:
            # Built once for the third column, the way thriftpy2 builds them per load.
            tp_lexer = lex.lex(module=tp_parser)
            tp_yacc = yacc.yacc(module=tp_parser, debug=False, write_tables=False)

            def tp_load(p, inc):
                tp_parser._thrift_cache.clear()  # every call parses, includes too
                thriftpy2.load(str(p), include_dirs=[str(inc)])

            def tp_parse(p, inc):
                tp_parser._thrift_cache.clear()
                tp_parser.parse(str(p), include_dirs=[str(inc)], lexer=tp_lexer,
                                parser=tp_yacc, enable_cache=False)

        for i, (f, text) in enumerate(docs):
            rel = f.relative_to(root)
            row = {"file": str(rel), "bytes": len(text.encode("utf-8"))}
            try:
                velmora_parse(text)
                row["velmora"] = median_time(lambda: velmora_parse(text), repeats, target)
            except Exception as e:  # noqa: BLE001 - reported per file
                row["velmora"] = None
                failures.append("velmora fails on %s: %s" % (rel, str(e)[:160]))
            if thriftpy2 is not None:
                d = tmp / str(i)
                main_file = write_with_includes(f, root, d)
                try:
                    tp_load(main_file, d)
                    row["load"] = median_time(lambda: tp_load(main_file, d), repeats, target)
                    row["parse"] = median_time(lambda: tp_parse(main_file, d), repeats, target)
                except Exception as e:  # noqa: BLE001 - thriftpy2's dialect is narrower
                    row["load"] = row["parse"] = None
                    failures.append("thriftpy2 fails on %s: %s: %s" % (
                        rel, type(e).__name__, str(e).splitlines()[0][:160]))
            rows.append(row)

        # The whole corpus: every file parsed once, in a row, timed as one operation (the
        # sum of the single timings in a smoke run).
        ok = [i for i, r in enumerate(rows) if r.get("velmora")]
        both = [i for i in ok if rows[i].get("load")]
        if args.quick:
            total = {"velmora_all": sum(rows[i]["velmora"] for i in ok)}
            if both:
                total.update({c: sum(rows[i][c] for i in both) for c in ("velmora", "load", "parse")})
        else:
            texts = [docs[i][1] for i in ok]
            common = [docs[i][1] for i in both]
            common_files = [(tmp / str(i) / docs[i][0].name, tmp / str(i)) for i in both]
            total = {"velmora_all": median_time(lambda: [velmora_parse(t) for t in texts],
                                                repeats, target)}
            if both:
                total["velmora"] = median_time(lambda: [velmora_parse(t) for t in common],
                                               repeats, target)
                gc.collect()
                total["load"] = median_time(lambda: [tp_load(p, d) for p, d in common_files],
                                            max(1, repeats // 2), target)
                total["parse"] = median_time(lambda: [tp_parse(p, d) for p, d in common_files],
                                             max(1, repeats // 2), target)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    def ratio(a, b):
        return "-" if not a or not b else ("%.0fx" % (a / b) if a / b >= 10 else "%.1fx" % (a / b))

    head = "%-44s %8s %10s %18s %24s" % ("file (with its includes)", "bytes", "velmora",
                                         "thriftpy2.load", "thriftpy2 parse only")
    print()
    print(head)
    print("-" * len(head))
    for r in rows:
        print("%-44s %8d %10s %18s %24s" % (
            r["file"], r["bytes"], fmt(r.get("velmora")),
            "%s %s" % (fmt(r.get("load")), ratio(r.get("load"), r.get("velmora"))),
            "%s %s" % (fmt(r.get("parse")), ratio(r.get("parse"), r.get("velmora")))))
    print("-" * len(head))
    if "load" in total:
        print("%-44s %8s %10s %18s %24s" % (
            "whole corpus (%d files both parse)" % len(both), "", fmt(total["velmora"]),
            "%s %s" % (fmt(total["load"]), ratio(total["load"], total["velmora"])),
            "%s %s" % (fmt(total["parse"]), ratio(total["parse"], total["velmora"]))))
    print("%-44s %8d %10s" % ("whole corpus, velmora (%d files it parses)" % len(ok),
                              sum(rows[i]["bytes"] for i in ok), fmt(total["velmora_all"])))
    if "load" in total:
        r = total["load"] / total["velmora"]
        print("\nTarget: velmora >= 50x faster than thriftpy2's loader on the whole corpus: "
              "%s (%.0fx; %.0fx against its parsing alone)" % (
                  "met" if r >= 50 else "MISSED", r, total["parse"] / total["velmora"]))
    if failures:
        # A file that fails is reported and left out of the totals; the run itself succeeds,
        # so that one bad file does not hide the figures of the others.
        ours = sum(f.startswith("velmora") for f in failures)
        print("\nFailures (%d of them velmora's; those files are left out of its totals):" % ours)
        for f in failures:
            print("  " + f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
