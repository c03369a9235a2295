#!/usr/bin/env python3
"""Draws the application icons and the web UI's images.

Run by hand after changing the art (needs ImageMagick); the results are
committed, the build only reads them. The mark is a round dark badge with a
green ring carrying the "Ravo" wordmark, in the UI theme's colours.
"""
import pathlib
import struct
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent
ICONS = ROOT / "icons"
PUBLIC = ROOT / "ui" / "public"
CONVERT = "/usr/bin/convert"

PANEL = "#1a1d23"
RING = "#8bb596"
TEXT = "#f4f5f7"
FONT = "DejaVu-Sans-Bold"


def badge(size: int, out: pathlib.Path) -> None:
    """Renders the badge at 4x and scales it down, for smooth edges."""
    big = size * 4
    c = big / 2
    ring = big * 0.055
    r = c - ring / 2 - big * 0.01
    subprocess.run(
        [
            CONVERT, "-size", f"{big}x{big}", "xc:none",
            "-fill", PANEL, "-stroke", RING, "-strokewidth", f"{ring:.2f}",
            "-draw", f"circle {c:.2f},{c:.2f} {c:.2f},{c - r:.2f}",
            "-stroke", "none", "-fill", TEXT, "-font", FONT,
            "-pointsize", f"{big * 0.255:.2f}", "-gravity", "center",
            "-annotate", "+0+0", "Ravo",
            "-filter", "Lanczos", "-resize", f"{size}x{size}",
            "-strip", "-define", "png:color-type=6", "-depth", "8",
            f"PNG32:{out}",
        ],
        check=True,
    )


def write_ico(png: pathlib.Path, out: pathlib.Path) -> None:
    """One 256 x 256 image stored in PNG form (the form Windows takes for
    that size); the PNG's bytes go in unchanged, so the window icon that the
    build decodes from it is the badge's own pixels."""
    data = png.read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n" or struct.unpack(">II", data[16:24]) != (256, 256):
        raise SystemExit(f"{png} is not a 256 x 256 PNG")
    # Width and height 0 stand for 256 in an icon directory entry.
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(data), 6 + 16)
    out.write_bytes(directory + data)


def write_icns(entries: list[tuple[bytes, pathlib.Path]], out: pathlib.Path) -> None:
    body = b""
    for kind, png in entries:
        data = png.read_bytes()
        body += kind + struct.pack(">I", len(data) + 8) + data
    out.write_bytes(b"icns" + struct.pack(">I", len(body) + 8) + body)


def main() -> None:
    PUBLIC.mkdir(parents=True, exist_ok=True)
    badge(32, ICONS / "32x32.png")
    badge(128, ICONS / "128x128.png")
    badge(256, ICONS / "128x128@2x.png")
    badge(64, PUBLIC / "logo-lg.png")
    badge(32, PUBLIC / "logo.png")

    tmp512 = ICONS / ".icon-512.png"
    badge(512, tmp512)
    write_icns([(b"ic07", ICONS / "128x128.png"), (b"ic08", ICONS / "128x128@2x.png"), (b"ic09", tmp512)],
               ICONS / "icon.icns")
    tmp512.unlink()

    write_ico(ICONS / "128x128@2x.png", ICONS / "icon.ico")


if __name__ == "__main__":
    main()
