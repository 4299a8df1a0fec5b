"""huevat.quantize beside Pillow's quantize methods on one 1280 x 960 picture,
in one process (no start-up in the figures), and a 16-picture series on a
two-worker local Dask cluster beside the same series in one process.

    bash bench/python.sh        (builds the module, then runs this)
"""
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from PIL import Image

import huevat
import huevat.dask


def best(f, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times) * 1000, sorted(times)[len(times) // 2] * 1000


def main(sample, runs=7):
    picture = Image.open(sample).convert("RGB").resize((1280, 960), Image.Resampling.LANCZOS)
    array = np.asarray(picture)
    rows = [("huevat.quantize (dither)", lambda: huevat.quantize(array)),
            ("huevat.quantize (light)", lambda: huevat.quantize(array, method="light")),
            ("huevat.quantize (nearest)", lambda: huevat.quantize(array, method="nearest"))]
    for name in ("MEDIANCUT", "MAXCOVERAGE", "FASTOCTREE"):
        method = getattr(Image.Quantize, name)
        rows.append((f"Pillow quantize {name.lower()}", lambda m=method: picture.quantize(256, method=m)))
    try:
        Image.Quantize.LIBIMAGEQUANT
        rows.append(("Pillow quantize libimagequant", lambda: picture.quantize(256, method=Image.Quantize.LIBIMAGEQUANT)))
    except AttributeError:
        pass
    print(f"1280 x 960, 256 colours, {runs} runs each, best / median ms")
    for name, f in rows:
        try:
            b, m = best(f, runs)
            print(f"  {name:34s} {b:8.1f} {m:8.1f}")
        except Exception as error:  # a Pillow built without a method
            print(f"  {name:34s} not available ({error})")

    from distributed import Client, LocalCluster

    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        paths = []
        for k in range(16):
            shifted = np.roll(array, shift=(7 * k, 13 * k), axis=(0, 1))
            path = work / f"f{k:02d}.tga"
            Image.fromarray(shifted).save(path)
            paths.append(path)
        (work / "one").mkdir()
        (work / "dask").mkdir()

        def one_process():
            h = huevat.Histogram()
            for p in paths:
                h.add(p)
            for p in paths:
                huevat.convert(p, work / "one" / (p.stem + ".gif"), histogram=h)

        start = time.perf_counter()
        one_process()
        one = time.perf_counter() - start
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address=None) as cluster, Client(cluster) as client:
            client.run(lambda: __import__("huevat"))
            start = time.perf_counter()
            huevat.dask.reduce_series(paths, str(work / "dask" / "*.gif"), client)
            dask_time = time.perf_counter() - start
        same = all((work / "one" / (p.stem + ".gif")).read_bytes() == (work / "dask" / (p.stem + ".gif")).read_bytes()
                   for p in paths)
        print(f"16 pictures of 1280 x 960, one palette: one process {one * 1000:.0f} ms, "
              f"two-worker LocalCluster {dask_time * 1000:.0f} ms (speed-up {one / dask_time:.2f}), "
              f"same bytes: {same}")


if __name__ == "__main__":
    main(sys.argv[1])
