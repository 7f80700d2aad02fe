"""Reads an .xlsx with openpyxl (Debian's python3-openpyxl), an independent reader, and prints its first sheet as
JSON: rows of cells {t: openpyxl's data type, fmt: number format, v: the value, u: the value with the _xHHHH_
escapes decoded}. openpyxl returns a shared string's escapes as written (it only turns _x005F_ into "_"); spreadsheets
decode them, as openpyxl's own unescape() does.

    /usr/bin/python3 read_xlsx.py FILE.xlsx
"""
import datetime
import json
import sys
import warnings

import openpyxl
from openpyxl.utils.escape import unescape


def cell(c):
    v = c.value
    out = {"t": c.data_type, "fmt": c.number_format, "v": v, "u": None}
    if isinstance(v, datetime.datetime):
        out["v"] = v.isoformat(" ")
    elif isinstance(v, str):
        out["u"] = unescape(v)
    return out


with warnings.catch_warnings():
    # "Workbook contains no default style": openpyxl applies its own, which changes no value.
    warnings.simplefilter("ignore")
    book = openpyxl.load_workbook(sys.argv[1])
sheet = book.worksheets[0]
rows = [[cell(c) for c in row] for row in sheet.iter_rows()]
json.dump({"sheet": sheet.title, "frozen": sheet.freeze_panes, "rows": rows}, sys.stdout)
