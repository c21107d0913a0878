# Builds the mixed benchmark text and times Python's regular-expression tokenizer on it.
#   python3 corpus_and_peer.py OUTPUT_FILE TARGET_MEGABYTES RUNS
# Writes the text (UTF-8) to OUTPUT_FILE and the byte length of each of its documents to
# OUTPUT_FILE.docs, then times re.findall over the whole text and over each document in
# turn, and prints one line: "<tokens> <seconds> <tokens> <seconds> <documents>" (best runs).
import glob
import gzip
import os
import re
import sys
import time

out_path, target_mb, runs = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])

SAMPLES = [
    "Größere Änderungen übernimmt der Straßenbahnfahrer später. ",
    "L'été dernier, à Montréal, élève et maître ont déjeuné ensemble. ",
    "Η γρήγορη καφέ αλεπού πηδάει πάνω από τον τεμπέλη σκύλο. ",
    "Съешь же ещё этих мягких французских булок, да выпей чаю. ",
    "日本語のテキストは、空白なしで書かれます。東京都庁 2023年。 ",
    "中文文本没有空格，例如：知识包、离线阅读器。 ",
    "한국어 문장은 띄어쓰기를 합니다. ",
    "Emoji 😀🎉 and marks: e\u0301, n\u0303, a\u00a0b, x\u200by, co\u2011op — “quoted” … 3½ ",
    "עברית וערבית: שלום עולם، مرحبا بالعالم. ",
]


def documents():
    paths = sorted(glob.glob("/usr/share/doc/linux-doc-*/Documentation/**/*.rst.gz", recursive=True))
    if not paths:  # any installed documentation will do
        paths = sorted(glob.glob("/usr/share/doc/**/*.gz", recursive=True)) + sorted(
            glob.glob("/usr/share/doc/*/copyright"))
    for p in paths:
        try:
            raw = gzip.open(p).read() if p.endswith(".gz") else open(p, "rb").read()
        except (OSError, EOFError):
            continue
        yield raw.decode("utf-8", "replace")


def build(target_bytes):
    """Documents (one per source file, with non-ASCII samples between paragraphs),
    repeated until the text reaches target_bytes."""
    docs, size, n = [], 0, 0
    while size < target_bytes:
        before = len(docs)
        for doc in documents():
            paras = []
            for para in doc.split("\n\n"):
                paras.append(para + "\n\n")
                if n % 7 == 0:
                    paras.append(SAMPLES[(n // 7) % len(SAMPLES)] + "\n")
                n += 1
            docs.append("".join(paras))
            size += len(docs[-1].encode("utf-8"))
            if size >= target_bytes:
                return docs
        if len(docs) == before:
            docs.append("".join(SAMPLES) * 1000)
            size += len(docs[-1].encode("utf-8"))
    return docs


def best_of(runs, work):
    best, result = None, None
    for _ in range(runs):
        start = time.perf_counter()
        result = work()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


docs = build(int(target_mb * 1_000_000))
text = "".join(docs)
with open(out_path, "w", encoding="utf-8", newline="") as f:
    f.write(text)
with open(out_path + ".docs", "w") as f:  # byte length of each document, one a line
    f.write("".join(f"{len(d.encode('utf-8'))}\n" for d in docs))

pattern = re.compile(r"\s+|\w+|[^\w\s]+")
whole_seconds, whole_count = best_of(runs, lambda: len(pattern.findall(text)))
docs_seconds, docs_count = best_of(runs, lambda: sum(len(pattern.findall(d)) for d in docs))
print(whole_count, whole_seconds, docs_count, docs_seconds, len(docs))
