"""What the query path tests share: how qel reads the bytes of a delimited
table, modelled with Python's csv module, and running the built programs."""
import collections
import csv
import io
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "support"))
# LIMIT: the seconds any one child or request may take.
from watched_children import LIMIT, started as start  # noqa: E402

# What the header rule takes for a number: any integer or decimal form,
# signs, exponents, inf and nan included (wider than the forms that type a
# column numeric).
NUMBER = re.compile(r"[+-]?(([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?|inf|infinity|nan)", re.IGNORECASE)

# names: the header's cells, or None when the first record is data; rows: the
# records as wide as the first, the header left out; other_width: how many
# records are of another width; quoted: whether quoted fields were read.
Table = collections.namedtuple("Table", "names rows other_width quoted")


def read_records(text, quoted):
    """The records of a table's text, with quoted fields or split at every
    delimiter; an empty line is one empty field."""
    options = {} if quoted else {"quoting": csv.QUOTE_NONE}
    return [r if r else [""] for r in csv.reader(io.StringIO(text, newline=""), **options)]


def row_count(records):
    """How many records are as wide as the first."""
    return sum(len(r) == len(records[0]) for r in records)


def quote_left_open(text):
    """Whether, read with quotes, a field that opens with a quote is still open
    where the text ends."""
    state = "start"
    for ch in text:
        if state == "quoted":
            state = "closing" if ch == '"' else "quoted"
        elif state == "closing" and ch == '"':
            state = "quoted"
        elif ch in ",\r\n":
            state = "start"
        else:
            state = "quoted" if state == "start" and ch == '"' else "bare"
    return state == "quoted"


def reads_quoted_fields(text):
    """Whether qel, not told, reads quoted fields: only when a field opens with
    a quote; then always when the text is well formed CSV (Python's strict
    reader takes it), never when a quote is left open, and otherwise (text
    after a closing quote) unless that makes fewer rows."""
    plain = read_records(text, False)
    # Some field read plain begins with a quote exactly when, read with
    # quotes, some field opens with one: each plain field begins where a
    # quoted field could open, or inside one already open.
    if not any(field.startswith('"') for record in plain for field in record):
        return False
    if quote_left_open(text):
        return False
    try:
        list(csv.reader(io.StringIO(text, newline=""), strict=True))
        return True
    except csv.Error:
        return row_count(read_records(text, True)) >= row_count(plain)


def is_header(record):
    """No field a number, and some field filled."""
    return any(record) and not any(NUMBER.fullmatch(cell) for cell in record)


def read_table(data, quoted=None, header=None):
    """How qel reads a table's bytes. quoted: True for --quoted, None for qel's
    own choice; header: True for --header, False for --no-header, None for
    the rule."""
    # A byte order mark the bytes begin with is no part of the table.
    text = data.decode("utf-8-sig")
    if quoted is None:
        quoted = reads_quoted_fields(text)
    records = read_records(text, quoted)
    rows = [r for r in records if len(r) == len(records[0])]
    if header is None:
        header = is_header(rows[0])
    if not header:
        return Table(None, rows, len(records) - len(rows), quoted)
    return Table(rows[0], rows[1:], len(records) - len(rows), quoted)


# ---- Running the programs ------------------------------------------------------

def run(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=LIMIT, **kw)



def start_range_server(source, root):
    """The tests' range server over the folder `root`, and its port."""
    child, line = start([sys.executable, os.path.join(source, "tests/support/http_test_server.py"), root])
    return child, int(line)


def stop(child):
    """Ends a server started with start()."""
    child.stop()


def printed(rows):
    """qel query's and qel sql's printed form: cells joined by commas, no quoting."""
    return "".join(",".join(r) + "\n" for r in rows)


def stats_line(stderr):
    """The statistics line of qel query and qel sql."""
    lines = [line for line in stderr.decode("utf-8").splitlines() if line.startswith("# matched ")]
    return lines[-1] if lines else ""


def counts_other_width(stderr, count):
    """Whether the statistics line ends with the count of records of another
    width, thousands separated, or says none when there are none."""
    line = stats_line(stderr)
    if count == 0:
        return bool(line) and "another width" not in line
    return line.endswith(" | {:,} records of another width, not rows".format(count))
