"""Huevat: exact colour reduction to at most 256 colours, from Python.

The same conversion as the ``huevat`` program, through its library: a
palette built from a colour histogram by box splitting in a 6-bit colour
cube, error-diffused assignment, and one palette shared over a series of
pictures through histograms.

    import huevat
    indexes, palette = huevat.quantize(huevat.read("face.png"), colors=64, method="light")
    huevat.write("face.gif", indexes, palette)
"""
from __future__ import annotations

import os

import numpy as np

from . import _huevat

__all__ = [
    "Error", "InputError", "OptionError", "HistogramFullError", "OutputError",
    "read", "quantize", "quantize_image", "convert", "write", "Histogram", "merge",
]

__version__ = _huevat.version()


class Error(Exception):
    """A failure the library reported; ``code`` is its hv_error number."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


class InputError(Error):
    """The picture or histogram file cannot be read (missing, damaged, too large, unsupported)."""


class OptionError(Error, ValueError):
    """An option out of its range, or a kind the output format cannot hold."""


class HistogramFullError(Error):
    """The histogram cannot count another pixel."""


class OutputError(Error):
    """The output could not be created or written."""


# hv_error codes, as include/huevat/huevat.h numbers them.
_EINVAL, _ENOMEM, _EOPEN, _EFORMAT, _EBADFORMAT, _ETOOLARGE, _EKIND, _EWRITE = 1, 2, 3, 4, 5, 6, 7, 8
_EHISTFULL, _EHISTCORRUPT, _EHISTVERSION, _ECANCELED = 9, 10, 11, 12
_CLASSES = {
    _EINVAL: OptionError, _EKIND: OptionError,
    _EOPEN: InputError, _EFORMAT: InputError, _EBADFORMAT: InputError, _ETOOLARGE: InputError,
    _EHISTCORRUPT: InputError, _EHISTVERSION: InputError,
    _EHISTFULL: HistogramFullError, _EWRITE: OutputError,
}


class _LibraryError(Exception):
    pass


_huevat.set_error_class(_LibraryError)


def _raise(error):
    code, message = error.args
    raise _CLASSES.get(code, Error)(code, message) from None


_METHODS = {"dither": 0, "light": 1, "nearest": 2}
_DEPTHS = {"dither": 0, "cut": 1, None: 2, "none": 2}
_KINDS = {None: 0, "auto": 0, "8": 1, "g": 2, "16": 3, "24": 4, "32": 5}
_FORMATS = {None: 0, "tga": 1, "gif": 2, "pcx": 3, "bmp": 4, "dis": 5, "png": 6, "jpeg": 7, "jpg": 7}
_USES = {"add": 1, "read": 2}


def _settings(colors=256, first=1, method="dither", error_limit=12, shrink=1, mirror=False, flip=False,
              brightness=0, contrast=0, gamma=None, depth=None, kind=None, max_pixels=None, threads=None):
    s = _huevat.Settings()
    try:
        if str(kind) not in {str(k) for k in _KINDS}:
            raise OptionError(_EINVAL, f"kind must be one of 8, g, 16, 24, 32: {kind!r}")
        if method not in _METHODS:
            raise OptionError(_EINVAL, f"method must be dither, light or nearest: {method!r}")
        if depth not in _DEPTHS:
            raise OptionError(_EINVAL, f"depth must be None, 'dither' or 'cut': {depth!r}")
        s.kind(_KINDS[None if kind is None else str(kind)])
        s.colors(colors)
        s.first_entry(first)
        s.method(_METHODS[method])
        s.error_limit(error_limit)
        s.shrink(shrink)
        s.mirror(bool(mirror))
        s.flip(bool(flip))
        s.brightness(brightness)
        s.contrast(contrast)
        if gamma is not None:
            if isinstance(gamma, (tuple, list)):
                for channel, value in zip((1, 2, 4), gamma):
                    s.gamma(channel, float(value))
            else:
                s.gamma(7, float(gamma))
        s.predither(_DEPTHS[depth])
        if max_pixels is not None:
            s.max_pixels(int(max_pixels))
        if threads is not None:
            s.threads(int(threads))
    except _LibraryError as error:
        _raise(error)
    return s


def _image(picture):
    """A library image from a path, bytes, a numpy array or a Pillow image."""
    try:
        if isinstance(picture, (str, os.PathLike)):
            return _huevat.open_path(os.fspath(picture), 0)
        if isinstance(picture, (bytes, bytearray, memoryview)):
            return _huevat.open_bytes(bytes(picture), 0)
        if hasattr(picture, "mode") and hasattr(picture, "convert"):  # a Pillow image
            if picture.mode == "P":
                palette = np.frombuffer(bytes(picture.getpalette()[:768]), dtype=np.uint8)
                return _huevat.wrap(np.asarray(picture, dtype=np.uint8), palette)
            picture = np.asarray(picture.convert("RGBA" if "A" in picture.mode else "RGB"))
        array = np.ascontiguousarray(picture, dtype=np.uint8)
        return _huevat.wrap(array)
    except _LibraryError as error:
        _raise(error)


def read(picture) -> np.ndarray:
    """The picture's colours as an H x W x 3 uint8 array (a paletted input gives its colours).

    ``picture`` is a path or the bytes of a file in any format huevat reads."""
    image = _image(picture)
    settings = _settings(kind="24")
    try:
        pixels, _, _, _, _ = _huevat.convert_to_pixels(image, settings)
    except _LibraryError as error:
        _raise(error)
    return pixels


def quantize(picture, colors=256, first=1, method="dither", error_limit=12, shrink=1, mirror=False, flip=False,
             brightness=0, contrast=0, gamma=None, depth=None, histogram=None, threads=None):
    """Reduces a picture to at most ``colors`` colours.

    ``picture``: a numpy array (H x W x 3, or x 4 with alpha ignored), a Pillow image, a path or bytes.
    ``histogram``: a Histogram whose palette is used (as ``-hr``) instead of the picture's own.
    ``threads``: threads for one picture (as ``--threads``; default the processors this process may use).
    Returns ``(indexes, palette)``: H x W uint8 indexes and a 256 x 3 uint8 palette as the
    files hold it (unused entries 0)."""
    indexes, palette, _ = _quantize(picture, colors, first, method, error_limit, shrink, mirror, flip, brightness,
                                    contrast, gamma, depth, histogram, threads)
    return indexes, palette


def _quantize(picture, colors, first, method, error_limit, shrink, mirror, flip, brightness, contrast, gamma, depth,
              histogram, threads=None):
    image = _image(picture)
    settings = _settings(colors, first, method, error_limit, shrink, mirror, flip, brightness, contrast, gamma, depth,
                         kind="8", threads=threads)
    try:
        if histogram is not None:
            result = _huevat.convert_to_pixels(image, settings, histogram._handle, _USES["read"])
        else:
            result = _huevat.convert_to_pixels(image, settings)
    except _LibraryError as error:
        _raise(error)
    indexes, palette, stats, used, first_entry = result
    return indexes, palette, used + first_entry


def quantize_image(image, **options):
    """As quantize, for a Pillow image; returns a Pillow image in mode "P"."""
    from PIL import Image

    indexes, palette, entries = _quantize(image, **_quantize_defaults(options))
    out = Image.fromarray(indexes, mode="P")
    out.putpalette(palette[:max(entries, 1)].tobytes())
    return out


def _quantize_defaults(options):
    names = ("colors", "first", "method", "error_limit", "shrink", "mirror", "flip", "brightness", "contrast",
             "gamma", "depth", "histogram", "threads")
    defaults = dict(colors=256, first=1, method="dither", error_limit=12, shrink=1, mirror=False, flip=False,
                    brightness=0, contrast=0, gamma=None, depth=None, histogram=None, threads=None)
    unknown = set(options) - set(names)
    if unknown:
        raise TypeError(f"unknown options: {', '.join(sorted(unknown))}")
    defaults.update(options)
    return defaults


def convert(input_path, output_path, *, kind=None, format=None, histogram=None, histogram_use="read", max_pixels=None,
            **options):
    """Converts one picture file as one run of the program does (``-i... -o...``).

    ``kind``: "8", "g", "16", "24" or "32" as ``-o(kind)``; ``max_pixels`` as ``--max-pixels``; ``format``: the output format when the
    output name's extension does not say it. ``histogram`` with ``histogram_use="read"`` takes the
    palette from it (``-hr``); ``"add"`` counts the picture into it first (``-ha`` in memory).
    Returns the conversion's figures (lines, colours, histogram fill, the console lines)."""
    opts = _quantize_defaults(dict(options, histogram=None))
    del opts["histogram"]
    image = _image(os.fspath(input_path))
    settings = _settings(kind=kind, max_pixels=max_pixels, **opts)
    if histogram_use not in _USES:
        raise OptionError(_EINVAL, f"histogram_use must be 'read' or 'add': {histogram_use!r}")
    try:
        return _huevat.convert_to_path(image, settings, os.fspath(output_path), _FORMATS[format],
                                       histogram._handle if histogram is not None else None,
                                       _USES[histogram_use] if histogram is not None else 0)
    except _LibraryError as error:
        _raise(error)


def write(path, pixels, palette=None, *, format=None, kind=None, **options):
    """Writes a picture file in any output format huevat writes.

    ``write(path, indexes, palette)`` writes H x W indexes with their 256 x 3 palette as they are;
    ``write(path, rgb)`` writes an H x W x 3 picture (reduced to a palette when the format or
    ``kind`` needs one, with ``options`` as for quantize)."""
    if palette is not None:
        image = _huevat.wrap(np.ascontiguousarray(pixels, dtype=np.uint8),
                             np.ascontiguousarray(palette, dtype=np.uint8).reshape(-1))
    else:
        image = _image(pixels)
    opts = _quantize_defaults(dict(options))
    del opts["histogram"]
    settings = _settings(kind=kind, **opts)
    try:
        _huevat.convert_to_path(image, settings, os.fspath(path), _FORMATS[format])
    except _LibraryError as error:
        _raise(error)


class Histogram:
    """A colour histogram for one palette over a series of pictures.

    Count pictures with ``add``, save it as a .KVT file (as ``-hn``/``-ha``), load one
    (as ``-hr``), merge several, and pass it to quantize/convert. Pickles as its file's bytes."""

    def __init__(self, version=1):
        self._handle = _huevat.Histogram()
        if version != 1:
            self.version = version

    def add(self, picture, **options):
        """Counts the picture's processed pixels (shrink, mirror, brightness, ... as options say)."""
        opts = _quantize_defaults(dict(options))
        del opts["histogram"]
        image = _image(picture)
        settings = _settings(**opts)
        try:
            self._handle.add(image, settings)
        except _LibraryError as error:
            _raise(error)
        return self

    def save(self, path):
        try:
            self._handle.save(os.fspath(path))
        except _LibraryError as error:
            _raise(error)

    @classmethod
    def load(cls, path):
        histogram = cls()
        try:
            histogram._handle.load(os.fspath(path))
        except _LibraryError as error:
            _raise(error)
        return histogram

    def to_bytes(self) -> bytes:
        """The histogram file's bytes."""
        try:
            return self._handle.save_bytes()
        except _LibraryError as error:
            _raise(error)

    @classmethod
    def from_bytes(cls, data):
        histogram = cls()
        try:
            histogram._handle.load_bytes(bytes(data))
        except _LibraryError as error:
            _raise(error)
        return histogram

    def __reduce__(self):
        return (Histogram.from_bytes, (self.to_bytes(),))

    @property
    def fill(self) -> int:
        """How full the histogram is, in percent, as "Histogram filled N%" says."""
        return self._handle.fill

    @property
    def total(self) -> int:
        """Pixels counted."""
        return self._handle.total

    @property
    def version(self) -> int:
        """The histogram file version a save writes (1: "KVT1"; 2 for series without a ceiling)."""
        return self._handle.version

    @version.setter
    def version(self, value):
        try:
            self._handle.version = int(value)
        except _LibraryError as error:
            _raise(error)


def merge(histograms) -> Histogram:
    """One histogram holding the counts of all (as ``--merge-histograms``)."""
    histograms = list(histograms)
    out = Histogram()
    if any(h.version != 1 for h in histograms):
        out.version = max(h.version for h in histograms)
    try:
        out._handle.merge([h._handle for h in histograms])
    except _LibraryError as error:
        _raise(error)
    return out
