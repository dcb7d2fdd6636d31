#!/usr/bin/env python3
"""The text of PDF manuals as the PDF import reads it, against pdftotext.

  manuals.py QEL ROOT OUT.tsv [NAME=MIN ...]

QEL is the executable; ROOT the folder the packages were unpacked into.
For each manual of MANUALS (found under ROOT), the import's text half (the
`pdf.text` worker job: the reader and the layout rebuild) and Debian's
pdftotext read it; both texts are counted as multisets of non-space
characters (NFKC, as the import normalises compatibility characters) and
the recall is the share of pdftotext's characters that the import's text
holds as often. Prints the table and writes it to OUT.tsv; exits 1 when a
manual falls below its minimum (MIN arguments override the table's).
"""
import collections
import json
import os
import subprocess
import sys
import time
import unicodedata

DOC = 'usr/share/doc/texlive-doc/'
# name, path under ROOT, least recall
MANUALS = [
    ('lshort-zh-cn', DOC + 'latex/lshort-chinese/lshort-zh-cn.pdf', 0.97),
    ('cnbook', DOC + 'plain/impatient-cn/cnbook.pdf', 0.97),
    ('install-latex-guide-zh-cn', DOC + 'latex/install-latex-guide-zh-cn/install-latex-guide-zh-cn.pdf', 0.97),
    ('ctex', DOC + 'latex/ctex/ctex.pdf', 0.97),
    ('njurepo', DOC + 'latex/njurepo/njurepo.pdf', 0.97),
    ('ctex-faq', DOC + 'latex/ctex-faq/ctex-faq.pdf', 0.97),
    ('texlive-zh-cn', DOC + 'texlive/texlive-zh-cn/texlive-zh-cn.pdf', 0.97),
    ('latex-notes-zh-cn', DOC + 'generic/latex-notes-zh-cn/latex-notes-zh-cn.pdf', 0.97),
    ('usrguide', DOC + 'latex/base/usrguide.pdf', 0.97),
    ('clsguide', DOC + 'latex/base/clsguide.pdf', 0.97),
    ('fntguide', DOC + 'latex/base/fntguide.pdf', 0.97),
    ('encguide', DOC + 'latex/base/encguide.pdf', 0.97),
    ('cfgguide', DOC + 'latex/base/cfgguide.pdf', 0.97),
    ('ltnews', DOC + 'latex/base/ltnews.pdf', 0.97),
]


def chars(text):
    text = unicodedata.normalize('NFKC', text)
    return collections.Counter(c for c in text if not c.isspace() and c != '\ufffd')


def import_text(qel, path):
    with open(path, 'rb') as f:
        # no memory limit, ten minutes of processor time: a sanitizer
        # build on a busy machine is many times slower than the import's
        # own limit allows for
        run = subprocess.run([qel, '__worker', 'pdf.text', '0', '600'], stdin=f, capture_output=True)
    if run.returncode != 0:
        raise RuntimeError('worker status %d: %s' % (run.returncode, run.stdout[:300]))
    answer = json.loads(run.stdout)
    if 'error' in answer:
        raise RuntimeError('import refused: %s' % answer['error'])
    return '\n'.join(md for page in answer['pages'] for _, md in page), len(answer['pages'])


def main():
    qel, root, out = sys.argv[1:4]
    least = {m[0]: m[2] for m in MANUALS}
    for arg in sys.argv[4:]:
        name, value = arg.split('=')
        least[name] = float(value)
    rows, failed = [], []
    print('%-26s %6s %9s %9s %7s %7s %8s' % ('manual', 'pages', 'pdftotext', 'import', 'recall', 'CJK', 'seconds'))
    for name, rel, _ in MANUALS:
        path = os.path.join(root, rel)
        theirs = chars(subprocess.run(['pdftotext', '-enc', 'UTF-8', path, '-'], capture_output=True,
                                      check=True).stdout.decode('utf-8', 'replace'))
        start = time.monotonic()
        try:
            text, pages = import_text(qel, path)
        except (RuntimeError, ValueError) as e:
            print('%-26s %s' % (name, e))
            failed.append(name)
            continue
        seconds = time.monotonic() - start
        ours = chars(text)
        total = sum(theirs.values())
        common = sum(min(ours[c], n) for c, n in theirs.items())
        cjk_total = sum(n for c, n in theirs.items() if ord(c) >= 0x2E80)
        cjk_common = sum(min(ours[c], n) for c, n in theirs.items() if ord(c) >= 0x2E80)
        recall = common / total if total else 1.0
        cjk = '%.3f' % (cjk_common / cjk_total) if cjk_total else '-'
        print('%-26s %6d %9d %9d %7.3f %7s %8.1f' % (name, pages, total, sum(ours.values()), recall, cjk, seconds))
        rows.append('%s\t%d\t%d\t%d\t%.4f\t%s\t%.2f' % (name, pages, total, sum(ours.values()), recall, cjk, seconds))
        if recall < least[name]:
            failed.append('%s (recall %.3f < %.2f)' % (name, recall, least[name]))
    with open(out, 'w') as f:
        f.write('manual\tpages\tpdftotext\timport\trecall\tcjk\tseconds\n' + '\n'.join(rows) + '\n')
    if failed:
        print('below the least recall: ' + ', '.join(failed))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
