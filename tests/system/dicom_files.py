"""Small DICOM test objects and DICOM files, built with pydicom.

Pixel data is random bytes: nothing decodes it, and random content makes any
reordered, dropped or repeated fragment show up in a byte comparison.
"""
import io
import os
import struct

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.filebase import DicomFileLike
from pydicom.filewriter import write_dataset, write_file_meta_info
from pydicom.uid import generate_uid

from dicom_ul import (  # noqa: F401  (re-exported for tests)
    CT_IMAGE, EXPLICIT_BE, EXPLICIT_LE, HTJ2K, IMPLEMENTATION_CLASS_UID, IMPLEMENTATION_VERSION,
    IMPLICIT_LE, JPEG_BASELINE, PRIVATE_SOP_CLASS, SECONDARY_CAPTURE,
)

NATIVE = (IMPLICIT_LE, EXPLICIT_LE, EXPLICIT_BE)
# Start and end markers of each encapsulated syntax, so a fragment looks like its codestream.
ENCAPSULATED = {
    JPEG_BASELINE: (b"\xff\xd8\xff\xe0", b"\xff\xd9"),
    HTJ2K: (b"\xff\x4f\xff\x51", b"\xff\xd9"),
}
FRAME_BYTES = 64 * 64  # one 8-bit 64x64 frame


def new_uid():
    """A fresh UUID-derived UID."""
    return generate_uid(prefix=None)


def _item(value):
    return struct.pack("<HHI", 0xFFFE, 0xE000, len(value)) + value


def make_dataset(sop_class, sop_instance, transfer_syntax, size_bytes=4096):
    """A minimal image object whose pixel data is about size_bytes long.

    Native syntaxes: Pixel Data holds size_bytes (rounded up to even) 8-bit samples,
    described as 64x64 frames (the frame count is size_bytes // 4096, at least 1).
    Encapsulated syntaxes: one frame, a basic offset table and one fragment of
    size_bytes (rounded up to even) that starts and ends with the codestream's markers.
    """
    size = max(size_bytes + (size_bytes & 1), 8)
    ds = Dataset()
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = sop_instance
    ds.StudyInstanceUID = new_uid()
    ds.SeriesInstanceUID = new_uid()
    ds.PatientName = "TEST^VEVUVUD"
    ds.PatientID = "VEVUVUD-1"
    ds.StudyDate = "20240101"
    ds.Modality = "OT"
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.Rows = 64
    ds.Columns = 64
    ds.BitsAllocated = 8
    ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    if transfer_syntax in NATIVE:
        ds.NumberOfFrames = max(1, size // FRAME_BYTES)
        ds.PixelData = os.urandom(size)
        ds["PixelData"].VR = "OB"
    elif transfer_syntax in ENCAPSULATED:
        start, end = ENCAPSULATED[transfer_syntax]
        ds.NumberOfFrames = 1
        fragment = start + os.urandom(size - len(start) - len(end)) + end
        ds.PixelData = _item(struct.pack("<I", 0)) + _item(fragment)
        ds["PixelData"].VR = "OB"
        ds["PixelData"].is_undefined_length = True
    else:
        raise ValueError(f"no recipe for transfer syntax {transfer_syntax}")

    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = sop_instance
    meta.TransferSyntaxUID = transfer_syntax
    meta.ImplementationClassUID = IMPLEMENTATION_CLASS_UID
    meta.ImplementationVersionName = IMPLEMENTATION_VERSION
    ds.file_meta = meta
    ds.is_implicit_VR = transfer_syntax == IMPLICIT_LE
    ds.is_little_endian = transfer_syntax != EXPLICIT_BE
    return ds


def _write_dataset(fp, ds):
    """Writes ds in its file_meta transfer syntax.

    Pixel Data (the last element) is written by hand, straight from the value, because
    pydicom buffers each element and would hold extra copies of a 200 MB value.
    """
    out = DicomFileLike(fp)
    out.is_implicit_VR = ds.is_implicit_VR
    out.is_little_endian = ds.is_little_endian
    pixels = ds["PixelData"] if "PixelData" in ds else None
    head = Dataset()
    for element in ds:
        if element.tag != 0x7FE00010:
            head.add(element)
    head.is_implicit_VR, head.is_little_endian = ds.is_implicit_VR, ds.is_little_endian
    write_dataset(out, head)
    if pixels is None:
        return
    order = "<" if ds.is_little_endian else ">"
    undefined = pixels.is_undefined_length
    length = 0xFFFFFFFF if undefined else len(pixels.value)
    fp.write(struct.pack(order + "HH", 0x7FE0, 0x0010))
    if ds.is_implicit_VR:
        fp.write(struct.pack(order + "I", length))
    else:
        fp.write(pixels.VR.encode("ascii") + struct.pack(order + "HI", 0, length))
    view = memoryview(pixels.value)
    for start in range(0, len(view), 1 << 22):
        fp.write(view[start : start + (1 << 22)])
    if undefined:
        fp.write(struct.pack("<HHI", 0xFFFE, 0xE0DD, 0))


def encode_dataset(ds):
    """The data set bytes of ds (no preamble, no file meta) in its transfer syntax."""
    buf = io.BytesIO()
    _write_dataset(buf, ds)
    return buf.getvalue()


def write_part10(path, ds):
    """Writes a DICOM file: 128-byte preamble, DICM, file meta with group length, data set."""
    with open(path, "wb") as fp:
        fp.write(bytes(128) + b"DICM")
        meta = DicomFileLike(fp)
        meta.is_implicit_VR, meta.is_little_endian = False, True
        write_file_meta_info(meta, ds.file_meta, enforce_standard=True)
        _write_dataset(fp, ds)
    return path


def dataset_offset(path):
    """Where the data set starts: 144 plus the (0002,0000) group length value."""
    with open(path, "rb") as fp:
        head = fp.read(144)
    if len(head) < 144 or head[128:132] != b"DICM":
        raise ValueError(f"{path} is not a DICOM file (no DICM after the preamble)")
    if head[132:140] != b"\x02\x00\x00\x00UL\x04\x00":
        raise ValueError(f"{path} does not start its file meta with (0002,0000) UL")
    return 144 + struct.unpack("<I", head[140:144])[0]


def dataset_bytes(path):
    """The exact bytes after the file meta group."""
    with open(path, "rb") as fp:
        fp.seek(dataset_offset(path))
        return fp.read()
