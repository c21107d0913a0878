#!/usr/bin/env python3
"""SQLite FTS5 bm25 as a retrieval peer on a question set.

Builds an in-memory FTS5 index (title and body columns) of every document in a
pack, runs each question of a question set as an OR of its quoted words ordered
by bm25 with the title weighted, and prints hit@K, MRR@K and the median query
latency. Standard library only.

  bench/quality/fts5_peer.py                      # demo pack, default question set
  bench/quality/fts5_peer.py --porter --title-weight 5
  bench/quality/fts5_peer.py --json > fts5.jsonl  # one result per question
"""

import argparse
import array
import json
import math
import re
import sqlite3
import statistics
import sys
import time
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEFAULT_PACK = HERE.parent.parent / "build" / "demo" / "kernel-docs.vkn"
DEFAULT_QUESTIONS = HERE / "kernel-docs-questions.tsv"

# Common English function words and question words; they carry no topic.
STOP_WORDS = frozenset("""
a about above after again against all am an and any are as at be because been
before being below between both but by can could did do does doing down during
each few for from further had has have having he her here hers herself him
himself his how i if in into is it its itself just me more most my myself no
nor not now of off on once only or other our ours ourselves out over own same
she should so some such than that the their theirs them themselves then there
these they this those through to too under until up very was we were what when
where which while who whom why will with would you your yours yourself
yourselves s t don doesn isn aren won shouldn cannot
""".split())

WORD = re.compile(r"\w+")
# The symbol stream is little-endian u32; pick the array type of that width.
U32 = "I" if array.array("I").itemsize == 4 else "L"


class UsageError(Exception):
    pass


def read_pack(path):
    """Yields (label, text) for every document of the pack, in stream order."""
    try:
        pack = zipfile.ZipFile(path)
    except (OSError, zipfile.BadZipFile) as err:
        raise UsageError(f"cannot open pack {path}: {err}") from err
    with pack:
        try:
            manifest = json.loads(pack.read("manifest.json"))
            shards = [shard["id"] for shard in manifest["shards"]]
        except (KeyError, TypeError, ValueError) as err:
            raise UsageError(f"{path} is not a pack (no readable manifest.json: {err})") from err
        for shard in shards:
            base = f"shards/{shard}/"
            try:
                meta = json.loads(pack.read(base + "meta.json"))
                seq = array.array(U32)
                seq.frombytes(pack.read(base + "seq.bin"))
                vocab, docs = meta["vocab"], meta["docs"]
            except (KeyError, TypeError, ValueError) as err:
                raise UsageError(f"{path}: shard {shard} is unreadable: {err}") from err
            if sys.byteorder == "big":
                seq.byteswap()  # the stream is little-endian
            for i, (start, label) in enumerate(docs):
                end = docs[i + 1][0] if i + 1 < len(docs) else len(seq)
                yield label, "".join(vocab[s] for s in seq[start:end])


def read_questions(path):
    """Returns [(question, set of right titles)] from a question set."""
    questions = []
    try:
        lines = Path(path).read_text(encoding="utf-8").splitlines()
    except OSError as err:
        raise UsageError(f"cannot read question set {path}: {err}") from err
    for number, line in enumerate(lines, 1):
        if not line.strip() or line.startswith("#"):
            continue
        question, *titles = line.split("\t")
        titles = [t for t in titles if t]
        if not question.strip() or not titles:
            raise UsageError(f"{path}:{number}: expected question<TAB>title[<TAB>title...]")
        questions.append((question, set(titles)))
    if not questions:
        raise UsageError(f"{path}: no questions")
    return questions


def build_index(pack, porter):
    db = sqlite3.connect(":memory:")
    tokenizer = "porter unicode61" if porter else "unicode61"
    try:
        db.execute(f"create virtual table docs using fts5(title, body, tokenize='{tokenizer}')")
    except sqlite3.OperationalError as err:
        raise UsageError(f"this SQLite has no FTS5: {err}") from err
    db.executemany("insert into docs(title, body) values (?, ?)", read_pack(pack))
    db.commit()
    return db


def match_expression(question):
    """The question's non-stop words, lower-cased, each quoted, joined by OR."""
    words = []
    for word in WORD.findall(question.lower()):
        if word not in STOP_WORDS and word not in words:
            words.append(word)
    return " OR ".join(f'"{w}"' for w in words)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pack", default=str(DEFAULT_PACK), help="pack file (default: the demo pack)")
    parser.add_argument("--questions", default=str(DEFAULT_QUESTIONS), help="question set TSV")
    parser.add_argument("--title-weight", type=float, default=10.0, help="bm25 weight of the title column")
    parser.add_argument("--body-weight", type=float, default=1.0, help="bm25 weight of the body column")
    parser.add_argument("--porter", action="store_true", help="use FTS5's porter stemming tokenizer")
    parser.add_argument("--top", type=int, default=5, help="results per question (K of hit@K, MRR@K)")
    parser.add_argument("--rounds", type=int, default=5, help="timed runs of the whole question set")
    parser.add_argument("--json", action="store_true", help="print one JSON result per question")
    args = parser.parse_args()
    if args.top < 1 or args.rounds < 1:
        parser.error("--top and --rounds must be at least 1")
    if not all(math.isfinite(w) and w >= 0 for w in (args.title_weight, args.body_weight)):
        parser.error("bm25 weights must be finite and not negative")

    try:
        questions = read_questions(args.questions)
        began = time.perf_counter()
        db = build_index(args.pack, args.porter)
        build_s = time.perf_counter() - began
    except UsageError as err:
        print(f"fts5_peer: {err}", file=sys.stderr)
        return 2

    sql = (f"select title from docs where docs match ? "
           f"order by bm25(docs, {args.title_weight!r}, {args.body_weight!r}) limit {args.top:d}")
    expressions = [match_expression(q) for q, _ in questions]
    timings = [[] for _ in questions]
    ranked = [[] for _ in questions]
    for _ in range(args.rounds):
        for i, expression in enumerate(expressions):
            began = time.perf_counter()
            rows = db.execute(sql, (expression,)).fetchall() if expression else []
            timings[i].append(time.perf_counter() - began)
            ranked[i] = [title for (title,) in rows]

    hits, reciprocal = 0, 0.0
    for (question, right), titles in zip(questions, ranked):
        first = next((r for r, t in enumerate(titles, 1) if t in right), None)
        if first:
            hits += 1
            reciprocal += 1.0 / first
        if args.json:
            print(json.dumps({"question": question, "ranked": titles, "first_right_rank": first},
                             ensure_ascii=False))

    per_question_ms = sorted(statistics.median(t) * 1000 for t in timings)
    n = len(questions)
    p95 = per_question_ms[min(n - 1, round(0.95 * (n - 1)))]
    summary = (f"FTS5 bm25 ({'porter' if args.porter else 'unicode61'}, title weight "
               f"{args.title_weight:g}, body weight {args.body_weight:g}) on {n} questions: "
               f"hit@{args.top} {hits / n:.3f}  MRR@{args.top} {reciprocal / n:.3f}  "
               f"median {statistics.median(per_question_ms):.2f} ms  p95 {p95:.2f} ms  "
               f"(index build {build_s:.1f} s, {args.rounds} rounds)")
    print(summary, file=sys.stderr if args.json else sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
