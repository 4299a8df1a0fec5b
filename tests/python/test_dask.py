"""A series on a two-worker local Dask cluster equals one machine's -hn then -hr."""
import numpy as np
import pytest
from PIL import Image

import huevat
from conftest import run_cli, variant

distributed = pytest.importorskip("distributed")
import huevat.dask  # noqa: E402


def test_series_on_a_cluster_equals_one_machine(work):
    base = huevat.read(work / "astronaut.tga")
    names = [f"f{k:02d}.tga" for k in range(16)]
    for k, name in enumerate(names):
        Image.fromarray(variant(base, k)).save(work / name)
    (work / "cli").mkdir()
    (work / "dask").mkdir()
    run_cli(work, "-if*", "-hnseries.kvt", "-o(8)cli/*.tga", "+o", "-c64", "+pl")
    run_cli(work, "-if*", "-hrseries.kvt", "-ocli/*.gif", "+o", "-c64", "+pl")

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        outputs = huevat.dask.reduce_series([work / n for n in names], str(work / "dask" / "*.gif"), client,
                                            histogram_path=work / "dask.kvt", colors=64, method="light")
    assert outputs == [str(work / "dask" / n.replace(".tga", ".gif")) for n in names]
    for name in names:
        gif = name.replace(".tga", ".gif")
        assert (work / "dask" / gif).read_bytes() == (work / "cli" / gif).read_bytes(), gif
    # The same counts as the command line's file.
    assert huevat.Histogram.load(work / "dask.kvt").total == huevat.Histogram.load(work / "series.kvt").total
