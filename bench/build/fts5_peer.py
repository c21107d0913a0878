# The peer of the pack builder: an SQLite FTS5 index of the same document texts.
#   python3 fts5_peer.py SOURCE_DIR DATABASE
# Reads every .txt, .md, .rst and .html file under SOURCE_DIR in sorted path order and
# inserts its path and text into one FTS5 table, in one transaction.
import os
import sqlite3
import sys

source, database = sys.argv[1], sys.argv[2]
if os.path.exists(database):
    os.remove(database)
db = sqlite3.connect(database)
db.execute("CREATE VIRTUAL TABLE docs USING fts5(title, body)")
paths = []
for folder, _, names in os.walk(source):
    for name in names:
        if name.lower().endswith((".txt", ".md", ".rst", ".html", ".htm")):
            paths.append(os.path.join(folder, name))
paths.sort()
with db:
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            db.execute("INSERT INTO docs(title, body) VALUES (?, ?)", (os.path.relpath(path, source), f.read()))
db.close()
