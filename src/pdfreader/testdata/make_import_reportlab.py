#!/usr/bin/env python3
"""Writes the PDF import's reportlab fixtures into the folder given:
  logo.pdf     three pages of text, the same logo (a PNG) on each;
  scan.pdf     two pages that are only pictures, as a scanner makes them;
  tounicode.pdf  hand-made fonts: WinAnsi text whose ToUnicode map spells
               out the fi and fl ligatures, and one whose map is unusable
               (a five-byte code space), so WinAnsi decodes it alone.
Needs python3-reportlab."""
import io
import struct
import sys
import zlib

from reportlab.lib.pagesizes import A4
from reportlab.lib.utils import ImageReader
from reportlab.pdfgen import canvas

out = sys.argv[1]


def png(w, h, rgb_at):
    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    rows = b''.join(b'\x00' + b''.join(bytes(rgb_at(x, y)) for x in range(w)) for y in range(h))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))


logo = ImageReader(io.BytesIO(png(24, 12, lambda x, y: (20 * (x % 8), 40, 200 - 8 * y))))
c = canvas.Canvas(out + '/logo.pdf', pagesize=A4, invariant=1, pageCompression=1)
for p in range(1, 4):
    c.drawImage(logo, 460, 790, width=48, height=24)
    c.setFont('Helvetica', 11)
    c.drawString(72, 740, 'Page %d of the report with a logo in its corner.' % p)
    c.drawString(72, 724, 'The logo is the same picture on every page.')
    c.showPage()
c.save()

c = canvas.Canvas(out + '/scan.pdf', pagesize=A4, invariant=1, pageCompression=1)
for p in range(2):
    page = ImageReader(io.BytesIO(png(60, 80, lambda x, y, p=p: (250 - p * 40, 250 - (y % 10) * 3, 240))))
    c.drawImage(page, 0, 0, width=A4[0], height=A4[1])
    c.showPage()
c.save()


def raw_pdf(objs):
    """Objects 1..n with a classic cross-reference table."""
    data = b'%PDF-1.7\n'
    offsets = []
    for i, o in enumerate(objs):
        offsets.append(len(data))
        data += b'%d 0 obj\n' % (i + 1) + o + b'\nendobj\n'
    xref = len(data)
    data += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objs) + 1)
    for off in offsets:
        data += b'%010d 00000 n \n' % off
    data += b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (len(objs) + 1, xref)
    return data


def stream(d, body):
    return b'<< ' + d + b' /Length %d >>\nstream\n' % len(body) + body + b'\nendstream'


cmap = (b'/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n'
        b'1 begincodespacerange <00> <FF> endcodespacerange\n'
        b'2 beginbfchar <1E> <00660069> <1F> <0066006C> endbfchar\n'
        b'endcmap CMapName currentdict /CMap defineresource pop end end')
bad = b'1 begincodespacerange <0000000000> <FFFFFFFFFF> endcodespacerange'
# Helvetica's widths for the codes used, 0 elsewhere; 0x1E and 0x1F (the
# ligatures) 556 wide.
widths = [0] * 256
for ch, w in {' ': 278, 'A': 667, 'T': 611, 'a': 556, 'c': 500, 'd': 556, 'e': 556, 'f': 278, 'g': 556,
              'h': 556, 'i': 222, 'k': 500, 'l': 222, 'n': 556, 'o': 556, 'r': 333, 's': 500, 't': 278,
              'u': 556, 'w': 722, 'y': 500, '.': 278, ',': 278, 'x': 500, 'p': 556, 'm': 833}.items():
    widths[ord(ch)] = w
widths[0x1E] = widths[0x1F] = 556
widths[0x80] = 556
warr = b'[' + b' '.join(b'%d' % w for w in widths[30:129]) + b']'
font = (b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding /FirstChar 30 '
        b'/LastChar 128 /Widths ' + warr + b' /ToUnicode %d 0 R >>')
content = (b'BT /F1 12 Tf 72 740 Td (The \x1Erst \x1Eeld \x1Fows east.) Tj ET\n'
           b'BT /F2 12 Tf 72 716 Td (An unusable map: WinAnsi gives \x80 and text.) Tj ET')
objs = [
    b'<< /Type /Catalog /Pages 2 0 R >>',
    b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R /F2 6 0 R >> >> '
    b'/Contents 4 0 R >>',
    stream(b'', content),
    font % 7,
    font % 8,
    stream(b'', cmap),
    stream(b'', bad),
]
open(out + '/tounicode.pdf', 'wb').write(raw_pdf(objs))
