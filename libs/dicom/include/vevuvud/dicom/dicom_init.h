#pragma once

namespace vevuvud::dicom {

// Process-wide DICOM toolkit settings. Call once before any thread sends or receives DICOM; later
// calls do nothing. Keeps UIDs verbatim, quiets the toolkit's own logging, turns off reverse DNS
// of peers, and leaves socket timeouts to each association.
void initialize_dicom();

} // namespace vevuvud::dicom
