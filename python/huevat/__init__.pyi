from os import PathLike
from typing import Any, Iterable, Literal, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

_Path = Union[str, PathLike[str]]
_Picture = Union[npt.ArrayLike, _Path, bytes, Any]  # Any: a PIL.Image.Image
_Method = Literal["dither", "light", "nearest"]
_Depth = Optional[Literal["dither", "cut"]]
_Kind = Optional[Literal["8", "g", "16", "24", "32"]]
_Format = Optional[Literal["tga", "gif", "pcx", "dis", "png"]]
_Gamma = Union[None, float, Tuple[float, float, float]]

class Error(Exception):
    code: int
    def __init__(self, code: int, message: str) -> None: ...

class InputError(Error): ...
class OptionError(Error, ValueError): ...
class HistogramFullError(Error): ...
class OutputError(Error): ...

def read(picture: Union[_Path, bytes]) -> npt.NDArray[np.uint8]: ...
def quantize(
    picture: _Picture,
    colors: int = 256,
    first: int = 1,
    method: _Method = "dither",
    error_limit: int = 12,
    shrink: int = 1,
    mirror: bool = False,
    flip: bool = False,
    brightness: int = 0,
    contrast: int = 0,
    gamma: _Gamma = None,
    depth: _Depth = None,
    histogram: Optional[Histogram] = None,
    threads: Optional[int] = None,
) -> Tuple[npt.NDArray[np.uint8], npt.NDArray[np.uint8]]: ...
def quantize_image(image: Any, **options: Any) -> Any: ...
def convert(
    input_path: _Path,
    output_path: _Path,
    *,
    kind: _Kind = None,
    format: _Format = None,
    histogram: Optional[Histogram] = None,
    histogram_use: Literal["read", "add"] = "read",
    max_pixels: Optional[int] = None,
    **options: Any,
) -> dict: ...
def write(
    path: _Path,
    pixels: npt.ArrayLike,
    palette: Optional[npt.ArrayLike] = None,
    *,
    format: _Format = None,
    kind: _Kind = None,
    **options: Any,
) -> None: ...

class Histogram:
    def __init__(self, version: int = 1) -> None: ...
    def add(self, picture: _Picture, **options: Any) -> Histogram: ...
    def save(self, path: _Path) -> None: ...
    @classmethod
    def load(cls, path: _Path) -> Histogram: ...
    def to_bytes(self) -> bytes: ...
    @classmethod
    def from_bytes(cls, data: bytes) -> Histogram: ...
    @property
    def fill(self) -> int: ...
    @property
    def total(self) -> int: ...
    @property
    def version(self) -> int: ...
    @version.setter
    def version(self, value: int) -> None: ...

def merge(histograms: Iterable[Histogram]) -> Histogram: ...
