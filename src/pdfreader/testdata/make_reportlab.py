#!/usr/bin/env python3
"""Writes the reportlab fixtures: latin.pdf (two pages, two columns on the
second, standard fonts) and cjk.pdf (WenQuanYi Zen Hei embedded as
TrueType subsets with ToUnicode maps).
Needs python3-reportlab and fonts-wqy-zenhei."""
import sys
from reportlab.lib.pagesizes import A4
from reportlab.pdfgen import canvas
from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.ttfonts import TTFont

out = sys.argv[1]

c = canvas.Canvas(out + '/latin.pdf', pagesize=A4, invariant=1, pageCompression=1)
c.setTitle('Quarterly notes')
y = 780
c.setFont('Helvetica-Bold', 18)
c.drawString(72, y, 'Quarterly review')
c.setFont('Helvetica', 11)
lines = [
    'The budget for the third quarter stays within the plan.',
    'Hiring: two engineers joined the platform team in July.',
    'Caf\u00e9 prices rose by 5 \u20ac; the \u201cquiet room\u201d opens in May.',
    'Roadmap items: search, import of PDF files, and the desktop shell.',
]
for line in lines:
    y -= 18
    c.drawString(72, y, line)
t = c.beginText(72, y - 36)
t.setFont('Times-Roman', 12)
t.textLine('A text object with two lines,')
t.textLine('moved by the leading between them.')
c.drawText(t)
c.bookmarkPage('p1')
c.addOutlineEntry('Review', 'p1', level=0)
c.showPage()
c.setFont('Courier', 10)
left = ['Left column line %d: apples and pears.' % i for i in range(1, 6)]
right = ['Right column line %d: rivers and hills.' % i for i in range(1, 6)]
for i, (a, b) in enumerate(zip(left, right)):
    c.drawString(60, 760 - 14 * i, a)
for i, b in enumerate(right):
    c.drawString(320, 760 - 14 * i, b)
c.bookmarkPage('p2')
c.addOutlineEntry('Columns', 'p2', level=0)
c.showPage()
c.save()

pdfmetrics.registerFont(TTFont('ZenHei', '/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc', subfontIndex=0))
c = canvas.Canvas(out + '/cjk.pdf', pagesize=A4, invariant=1, pageCompression=1)
c.setFont('ZenHei', 14)
c.drawString(72, 780, '本周讨论了预算、招聘与路线图。')
c.drawString(72, 756, '知识库 Orvel Razo：本地优先的个人笔记。')
c.setFont('Helvetica', 11)
c.drawString(72, 730, 'A Latin line in Helvetica between the Chinese ones.')
c.setFont('ZenHei', 11)
c.drawString(72, 712, '中文与 English 混排的一行。')
c.showPage()
c.save()
