"""The Python module against the command line's files, byte for byte."""
import pickle
import threading
import _thread

import numpy as np
import pytest
from PIL import Image

import huevat
from conftest import run_cli, variant

# Option sets as keyword arguments and as the command line's letters.
OPTION_SETS = [
    ({}, []),
    ({"colors": 64, "method": "light"}, ["-c64", "+pl"]),
    ({"colors": 16, "method": "nearest"}, ["-c16", "+pn"]),
    ({"colors": 200, "first": 17, "error_limit": 4}, ["-c17,200", "-e4"]),
    ({"shrink": 2, "mirror": True, "flip": True}, ["-s2", "+m", "+f"]),
    ({"brightness": 20, "contrast": -30, "gamma": 1.7}, ["-cb20", "-cc-30", "-cg1.7"]),
    ({"gamma": (0.8, 1.0, 1.4), "depth": "dither"}, ["-cgr0.8", "-cgb1.4", "+vd"]),
    ({"depth": "cut", "colors": 32}, ["+vc", "-c32"]),
    ({"threads": 1, "colors": 100}, ["--threads=1", "-c100"]),
    ({"threads": 3, "method": "light"}, ["--threads=3", "+pl"]),
]


@pytest.mark.parametrize("options,letters", OPTION_SETS)
@pytest.mark.parametrize("name", ["astronaut.tga", "gradient.png"])
def test_quantize_convert_and_write_equal_the_command_line(work, name, options, letters):
    stem = name.split(".")[0]
    run_cli(work, f"-i{name}", f"-ocli_{stem}.gif", "+o", *letters)
    cli = (work / f"cli_{stem}.gif").read_bytes()

    stats = huevat.convert(work / name, work / f"py_{stem}.gif", **options)
    assert (work / f"py_{stem}.gif").read_bytes() == cli
    # The library's lines are the program's, from "Reading" to the statistics.
    printed = run_cli(work, f"-i{name}", f"-ocli_{stem}.gif", "+o", *letters).stdout.splitlines()
    printed = printed[next(i for i, line in enumerate(printed) if line.startswith("Reading")):-2]
    folder = f"{work}/"
    assert [line.replace(folder, "").replace(f"py_{stem}", f"cli_{stem}") for line in stats["log"]] == printed

    # quantize gives the file's indexes and palette; written back they make the same file.
    indexes, palette = huevat.quantize(huevat.read(work / name), **options)
    with Image.open(work / f"cli_{stem}.gif") as gif:
        assert np.array_equal(indexes, np.asarray(gif))
        file_palette = np.frombuffer(bytes(gif.getpalette()), dtype=np.uint8).reshape(-1, 3)
    used = np.unique(indexes)
    assert np.array_equal(palette[used], file_palette[used])
    huevat.write(work / f"w_{stem}.gif", indexes, file_palette)
    assert (work / f"w_{stem}.gif").read_bytes() == cli


@pytest.mark.parametrize("kind,name", [("8", "k8.tga"), ("g", "kg.tga"), ("16", "k16.tga"), ("24", "k24.tga"),
                                       ("32", "k32.tga"), (None, "k.pcx"), (None, "k.png"), ("24", "k24.png"),
                                       (None, "k.dis")])
def test_convert_every_kind_and_format(work, kind, name):
    target = f"-o({kind}){name}" if kind else f"-o{name}"
    run_cli(work, "-iastronaut", target, "+o")
    huevat.convert(work / "astronaut.tga", work / f"py_{name}", kind=kind)
    assert (work / f"py_{name}").read_bytes() == (work / name).read_bytes()


def test_read_gives_the_colours(work):
    with Image.open(work / "gradient.png") as png:
        assert np.array_equal(huevat.read(work / "gradient.png"), np.asarray(png.convert("RGB")))
    with Image.open(work / "noise.tga") as tga:
        assert np.array_equal(huevat.read((work / "noise.tga").read_bytes() if False else work / "noise.tga"),
                              np.asarray(tga.convert("RGB")))
    # Bytes in memory, and a paletted input gives its colours (6-bit, as the files hold them).
    run_cli(work, "-igradient.png", "-og.gif", "+o")
    from_bytes = huevat.read((work / "g.gif").read_bytes())
    with Image.open(work / "g.gif") as gif:
        assert np.array_equal(from_bytes, np.asarray(gif.convert("RGB")))


def test_pillow_round_trip(work):
    with Image.open(work / "gradient.png") as png:
        p = huevat.quantize_image(png, colors=32, method="light")
        indexes, palette = huevat.quantize(png, colors=32, method="light")
    assert p.mode == "P"
    assert np.array_equal(np.asarray(p), indexes)
    assert np.array_equal(np.frombuffer(bytes(p.getpalette()), np.uint8).reshape(-1, 3)[:32], palette[:32])
    # An RGBA array reads as its colours, alpha ignored.
    rgba = np.dstack([huevat.read(work / "gradient.png"), np.full((96, 130), 9, np.uint8)])
    assert np.array_equal(huevat.quantize(rgba, colors=32, method="light")[0], indexes)


def test_series_histogram_equals_the_command_line(work):
    base = huevat.read(work / "astronaut.tga")
    for k in range(3):
        Image.fromarray(variant(base, k + 1)).save(work / f"s{k}.tga")
    (work / "count").mkdir()
    run_cli(work, "-is*", "-hnseries.kvt", "-o(8)count/*.tga", "+o")
    run_cli(work, "-is*", "-hrseries.kvt", "-o*.gif", "+o")

    series = huevat.Histogram()
    shares = []
    for k in range(3):
        series.add(work / f"s{k}.tga")
        shares.append(huevat.Histogram().add(work / f"s{k}.tga"))
    series.save(work / "py.kvt")
    assert (work / "py.kvt").read_bytes() == (work / "series.kvt").read_bytes()
    # A merge holds the same counts; its file may order its escape entries otherwise.
    merged = huevat.merge(shares)
    assert merged.total == series.total
    assert pickle.loads(pickle.dumps(series)).to_bytes() == series.to_bytes()
    assert series.version == 1 and 0 <= series.fill <= 100 and series.total == 3 * 320 * 200

    loaded = huevat.Histogram.load(work / "series.kvt")
    for k in range(3):
        for histogram in (loaded, merged):
            huevat.convert(work / f"s{k}.tga", work / f"py{k}.gif", histogram=histogram)
            assert (work / f"py{k}.gif").read_bytes() == (work / f"s{k}.gif").read_bytes()
        indexes, _ = huevat.quantize(work / f"s{k}.tga", histogram=loaded)
        with Image.open(work / f"s{k}.gif") as gif:
            assert np.array_equal(indexes, np.asarray(gif))


def test_errors_leave_nothing_written(work):
    (work / "bad.png").write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 40)
    with pytest.raises(huevat.InputError):
        huevat.convert(work / "bad.png", work / "bad.gif")
    with pytest.raises(huevat.InputError):
        huevat.read(work / "missing.tga")
    with pytest.raises(huevat.OptionError, match="257"):
        huevat.convert(work / "astronaut.tga", work / "c.gif", colors=257)
    with pytest.raises(huevat.OptionError):
        huevat.quantize(huevat.read(work / "gradient.png"), method="best")
    with pytest.raises(huevat.InputError):
        huevat.Histogram.from_bytes(b"KVT1" + b"\xff" * 200)

    # More cells with 128 or more pixels than a version 1 histogram has room for.
    colours = np.arange(12000)
    cells = np.dstack([colours // 4096 * 4 + 1, colours // 64 % 64 * 4, colours % 64 * 4]).astype(np.uint8)
    crowd = np.repeat(cells.reshape(-1, 1, 3), 130, axis=1)
    histogram = huevat.Histogram()
    with pytest.raises(huevat.HistogramFullError):
        histogram.add(crowd)
    assert histogram.total == 0
    Image.fromarray(crowd).save(work / "crowd.png")
    with pytest.raises(huevat.HistogramFullError):
        huevat.convert(work / "crowd.png", work / "crowd.gif", histogram=histogram, histogram_use="add")
    assert not (work / "bad.gif").exists() and not (work / "c.gif").exists() and not (work / "crowd.gif").exists()
    # Version 2 has room for it, and keeps its version through pickling and merges.
    wide = huevat.Histogram(version=2).add(crowd)
    again = pickle.loads(pickle.dumps(wide))
    assert (again.version, again.total, again.to_bytes()[:4]) == (2, crowd.shape[0] * crowd.shape[1], b"KVT2")
    assert huevat.merge([again, huevat.Histogram().add(work / "gradient.png")]).version == 2
    assert isinstance(huevat.HistogramFullError(9, "x"), huevat.Error)

    # The pixel budget, as --max-pixels: the gradient has 130 x 96 = 12,480 pixels.
    with pytest.raises(huevat.InputError, match="(?i)too large"):
        huevat.convert(work / "gradient.png", work / "huge.gif", max_pixels=12479)
    with pytest.raises(huevat.OptionError):
        huevat.convert(work / "gradient.png", work / "huge.gif", max_pixels=4294836226)
    assert not (work / "huge.gif").exists()
    huevat.convert(work / "gradient.png", work / "fits.gif", max_pixels=12480)


def test_two_threads_give_the_same_bytes(work):
    pictures = [huevat.read(work / "astronaut.tga"), huevat.read(work / "gradient.png")]
    alone = [huevat.quantize(p, colors=100) for p in pictures]
    together = [None, None]

    def work_on(i):
        for _ in range(3):
            together[i] = huevat.quantize(pictures[i], colors=100)

    threads = [threading.Thread(target=work_on, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (a_idx, a_pal), (b_idx, b_pal) in zip(alone, together):
        assert np.array_equal(a_idx, b_idx) and np.array_equal(a_pal, b_pal)


def test_keyboard_interrupt_cancels(work):
    big = np.random.default_rng(1).integers(0, 256, size=(3000, 3000, 3), dtype=np.uint8)
    timer = threading.Timer(0.05, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            for _ in range(20):  # the interrupt arrives during one of them
                huevat.write(work / "big.gif", big)
    finally:
        timer.cancel()
    # The first conversion of nine million pixels was the one stopped: no file.
    assert not (work / "big.gif").exists()
