#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Makes invisibleCodePoints.inc, the code points that visible() escapes, from the Unicode data
that Debian's unicode-data package installs in /usr/share/unicode: every code point that is
Default_Ignorable_Code_Point or a Noncharacter_Code_Point, of general category Cc, Cf, Co, Cn
(unassigned in that version), Zl or Zp, or a space separator (Zs) other than U+0020; and the
few blank-looking symbols named below.

  makeInvisibleCodePoints.py [--data DIR] TABLE          writes TABLE
  makeInvisibleCodePoints.py --check [--data DIR] TABLE  exit 0 where TABLE is what this makes,
      1 where it is not, 77 (after "SKIP: why") where the data is missing or of another
      Unicode version than TABLE was made from
"""
import argparse
import os
import re
import sys

# Symbols (So) that the properties leave out, yet that show as nothing or as an empty box, so
# that a path holding one looks like another path.
BLANK_SYMBOLS = {
    0x2800: "BRAILLE PATTERN BLANK, drawn as a space",
    0xFFFC: "OBJECT REPLACEMENT CHARACTER, a placeholder that many terminals draw blank",
}

CATEGORIES = {"Cc", "Cf", "Co", "Cn", "Zl", "Zp"}
LAST_CODE_POINT = 0x10FFFF
SKIP = 77


def version_of(path):
    """The Unicode version a data file names on its first line ("# PropList-15.0.0.txt")."""
    with open(path, encoding="utf-8") as data:
        match = re.match(r"#\s*\S+-(\d+\.\d+\.\d+)\.txt", data.readline())
    return match.group(1) if match else None


def property_points(path, name):
    """The code points that a property file (PropList.txt and its kind) gives `name`."""
    points = set()
    with open(path, encoding="utf-8") as data:
        for line in data:
            fields = [field.strip() for field in line.split("#", 1)[0].split(";")]
            if len(fields) < 2 or fields[1] != name:
                continue
            first, _, last = fields[0].partition("..")
            points.update(range(int(first, 16), int(last or first, 16) + 1))
    return points


def category_points(path):
    """The code points of the categories above, and the spaces; unlisted ones are Cn."""
    assigned = set()
    points = set()
    first_of_range = None
    with open(path, encoding="utf-8") as data:
        for line in data:
            fields = line.split(";")
            if len(fields) < 3:
                continue
            point, name, category = int(fields[0], 16), fields[1], fields[2]
            if name.endswith(", First>"):
                first_of_range = point
                continue
            span = range(point, point + 1)
            if name.endswith(", Last>"):
                span = range(first_of_range, point + 1)
            assigned.update(span)
            if category in CATEGORIES or (category == "Zs" and point != 0x20):
                points.update(span)
    points.update(set(range(LAST_CODE_POINT + 1)) - assigned)
    return points


def ranges_of(points):
    ranges = []
    for point in sorted(points):
        if ranges and ranges[-1][1] + 1 == point:
            ranges[-1][1] = point
        else:
            ranges.append([point, point])
    return ranges


def table(data_dir):
    """The table's text, and the version it was made from."""
    core = os.path.join(data_dir, "DerivedCoreProperties.txt")
    props = os.path.join(data_dir, "PropList.txt")
    version = version_of(core)
    if version is None or version_of(props) != version:
        raise ValueError(f"{core} and {props} name no one Unicode version")
    points = category_points(os.path.join(data_dir, "UnicodeData.txt"))
    points |= property_points(core, "Default_Ignorable_Code_Point")
    points |= property_points(props, "Noncharacter_Code_Point")
    points |= set(BLANK_SYMBOLS)
    lines = [
        "// SPDX-License-Identifier: Apache-2.0",
        f"// Made by makeInvisibleCodePoints.py from Unicode {version}; do not edit.",
        "// The code points that visible() escapes, as sorted ranges of first and last.",
        f"// unicode-version: {version}",
    ]
    lines += [f"{{0x{first:04X}, 0x{last:04X}}}," for first, last in ranges_of(points)]
    return "\n".join(lines) + "\n", version


def table_version(path):
    with open(path, encoding="utf-8") as text:
        match = re.search(r"^// unicode-version: (\S+)$", text.read(), re.MULTILINE)
    return match.group(1) if match else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--data", default="/usr/share/unicode")
    parser.add_argument("table")
    arguments = parser.parse_args()
    needed = ["UnicodeData.txt", "DerivedCoreProperties.txt", "PropList.txt"]
    missing = [name for name in needed if not os.path.isfile(os.path.join(arguments.data, name))]
    if missing:
        message = f"no Unicode data in {arguments.data} ({', '.join(missing)}): install unicode-data"
        if arguments.check:
            print(f"SKIP: {message}")
            return SKIP
        print(message, file=sys.stderr)
        return 1
    made, version = table(arguments.data)
    if not arguments.check:
        with open(arguments.table, "w", encoding="utf-8", newline="\n") as out:
            out.write(made)
        return 0
    if table_version(arguments.table) != version:
        print(f"SKIP: {arguments.table} was made from Unicode {table_version(arguments.table)}, "
              f"{arguments.data} holds {version}; run {os.path.basename(__file__)} to move to it")
        return SKIP
    with open(arguments.table, encoding="utf-8") as text:
        if text.read() == made:
            print(f"{arguments.table} is what Unicode {version} makes")
            return 0
    print(f"{arguments.table} is not what Unicode {version} makes: run "
          f"{os.path.basename(__file__)} {arguments.table}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
