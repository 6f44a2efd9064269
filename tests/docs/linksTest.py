#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Every relative link in the project's documents leads to a file that exists, and where it names
# a heading (#anchor) in a Markdown document, to a heading that exists, as GitHub makes anchors.
# Every document under docs/ is linked from the README's index.
#   linksTest.py SOURCE_DIR
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1]).resolve()
documents = [root / "README.md", root / "SECURITY.md", root / "CHANGELOG.md"]
documents += sorted((root / "docs").glob("**/*.md"))

link = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
fence = re.compile(r"^(```|~~~)")


def prose(path):
    """The lines of a document outside its code blocks, with code spans removed."""
    inside = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if fence.match(line):
            inside = not inside
            continue
        if not inside:
            yield re.sub(r"`[^`]*`", "", line)


def slugs_with_code(path):
    # Code spans in headings count for their anchors: read them unstripped.
    inside = False
    found = set()
    for line in path.read_text(encoding="utf-8").splitlines():
        if fence.match(line):
            inside = not inside
            continue
        heading = None if inside else re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if heading:
            text = heading.group(1).replace("`", "").lower()
            found.add(re.sub(r"[^\w\- ]", "", text).replace(" ", "-"))
    return found


faults = []
linked_from_readme = set()
for document in documents:
    for number, line in enumerate(prose(document), 1):
        for target in link.findall(line):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # https:, mailto: and the like
            path_part, _, anchor = target.partition("#")
            goal = (document.parent / path_part).resolve() if path_part else document
            where = f"{document.relative_to(root)}: link {target}"
            if not goal.exists():
                faults.append(f"{where}: no {path_part}")
                continue
            if document.name == "README.md" and document.parent == root:
                linked_from_readme.add(goal)
            if anchor and goal.suffix == ".md" and anchor not in slugs_with_code(goal):
                faults.append(f"{where}: {goal.relative_to(root)} has no heading #{anchor}")

for document in sorted((root / "docs").glob("*.md")):
    if document not in linked_from_readme:
        faults.append(f"README.md does not link {document.relative_to(root)} from its index")

for fault in faults:
    print("FAIL:", fault)
if faults:
    sys.exit(1)
print(f"every relative link in {len(documents)} documents resolves")
