"""One palette for a series of pictures on a Dask cluster.

The pictures are counted into histograms on the workers, a share of the
pictures each; the shares are merged into the series' histogram; and every
picture is converted with the palette of that histogram on the workers. The
output files are the bytes of one machine's ``huevat -hn`` over all pictures
followed by ``huevat -hr`` with the same options.

    from dask.distributed import Client
    import huevat.dask
    huevat.dask.reduce_series(sorted(glob.glob("frames/*.png")), "out/*.gif", Client("tcp://host:8786"),
                              colors=64)

Every worker must reach the input paths and the output folder under the same
names (a shared or copied folder).
"""
from __future__ import annotations

import os

import huevat


def output_name(input_path, output_pattern):
    """The output file for an input: the pattern's ``*`` stands for the input's name without
    its extension (``out/*.gif`` makes ``out/frame1.gif`` of ``in/frame1.png``); a pattern
    without ``*`` names a folder."""
    stem = os.path.splitext(os.path.basename(input_path))[0]
    if "*" in output_pattern:
        return output_pattern.replace("*", stem)
    return os.path.join(output_pattern, stem)


def _count_share(paths, options, version):
    histogram = huevat.Histogram(version)
    for path in paths:
        histogram.add(path, **options)
    return histogram.to_bytes()


def _convert(path, output, histogram_bytes, options, kind):
    histogram = huevat.Histogram.from_bytes(histogram_bytes)
    huevat.convert(path, output, kind=kind, histogram=histogram, histogram_use="read", **options)
    return output


def reduce_series(paths, output_pattern, client, *, shares=None, histogram_path=None, version=1, kind=None,
                  **options):
    """Converts ``paths`` with one palette built from all of them, on the cluster ``client``.

    ``shares``: how many histograms to count at once (default: the cluster's worker threads);
    ``histogram_path``: also save the series' histogram there (a .KVT file as ``-hn`` writes);
    ``version``: the histogram version (2 for a series too long for version 1);
    ``options``: as for huevat.quantize (colors, method, shrink, ...), the same for counting
    and converting. Returns the output names in the order of ``paths``."""
    paths = [os.fspath(p) for p in paths]
    if not paths:
        return []
    if shares is None:
        shares = max(1, sum(client.nthreads().values()))
    shares = max(1, min(shares, len(paths)))
    size = -(-len(paths) // shares)
    groups = [paths[i:i + size] for i in range(0, len(paths), size)]
    counted = client.gather(client.map(_count_share, groups, options=options, version=version, pure=False))
    series = huevat.merge(huevat.Histogram.from_bytes(b) for b in counted)
    if version != series.version:
        series.version = version
    if histogram_path is not None:
        series.save(histogram_path)
    # The file's bytes travel to each worker once.
    [shared] = client.scatter([series.to_bytes()], broadcast=True)
    outputs = [output_name(p, output_pattern) for p in paths]
    done = client.map(_convert, paths, outputs, histogram_bytes=shared, options=options, kind=kind, pure=False)
    client.gather(done)
    return outputs
