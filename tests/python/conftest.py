import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

EXE = os.environ.get("HUEVAT_EXE", "huevat")
SAMPLE = Path(os.environ.get("HUEVAT_SOURCE_DIR", Path(__file__).resolve().parents[2])) / "samples" / "astronaut.tga"


def run_cli(cwd, *args):
    """The command line in cwd; its exit code must be 0."""
    done = subprocess.run([EXE, *args, "-d"], cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return done


def variant(base, k):
    """A picture of the series k: the sample shifted, tinted and scaled a little."""
    shifted = np.roll(base, shift=(7 * k, 13 * k), axis=(0, 1)).astype(np.int32)
    tint = np.array([(k * 5) % 31 - 15, (k * 11) % 23 - 11, (k * 3) % 17 - 8])
    return np.clip(shifted + tint, 0, 255).astype(np.uint8)


@pytest.fixture
def work(tmp_path):
    """A folder holding the sample and two pictures made here: a gradient PNG and a noisy TGA."""
    shutil.copy(SAMPLE, tmp_path / "astronaut.tga")
    y, x = np.mgrid[0:96, 0:130]
    gradient = np.dstack([x * 2, y * 2, (x + y) % 256]).astype(np.uint8)
    Image.fromarray(gradient).save(tmp_path / "gradient.png")
    rng = np.random.default_rng(7)
    noise = rng.integers(0, 256, size=(64, 80, 3), dtype=np.uint8)
    Image.fromarray(noise).save(tmp_path / "noise.tga")
    return tmp_path
