#include "vevuvud/dicom/dicom_init.h"

#include <mutex>

#include "dcmtk/config/osconfig.h"

#include "dcmtk/dcmdata/dcdict.h"
#include "dcmtk/dcmdata/dcobject.h"
#include "dcmtk/dcmnet/assoc.h"
#include "dcmtk/dcmnet/dcmtrans.h"
#include "dcmtk/dcmnet/dul.h"
#include "dcmtk/oflog/oflog.h"
#include "dcmtk/ofstd/ofstd.h"

namespace vevuvud::dicom {

void initialize_dicom()
{
    static std::once_flag once;
    std::call_once(once, [] {
        OFStandard::initializeNetwork();
        OFLog::configure(OFLogger::WARN_LOG_LEVEL);
        // Probing a file that is not DICOM logs errors of its own; ours are enough.
        OFLog::getLogger("dcmtk.dcmdata").setLogLevel(OFLogger::OFF_LOG_LEVEL);
        OFLog::getLogger("dcmtk.dcmnet").setLogLevel(OFLogger::OFF_LOG_LEVEL);
        dcmDisableGethostbyaddr.set(OFTrue);
        // -1: the toolkit never sets socket timeouts itself; each association sets its own when
        // its connection is created, and a global value would overwrite them.
        dcmSocketReceiveTimeout.set(-1);
        dcmSocketSendTimeout.set(-1);
        // Otherwise UIDs lose their spaces on read and write; staged files must keep them verbatim.
        dcmEnableAutomaticInputDataCorrection.set(OFFalse);
        (void)dcmDataDict.isDictionaryLoaded();
        // The first network initialisation sets up state behind an unsynchronised flag: do it here,
        // while only one thread exists.
        T_ASC_Network* network = nullptr;
        if (ASC_initializeNetwork(NET_REQUESTOR, 0, 5, &network).good())
            ASC_dropNetwork(&network);
    });
}

} // namespace vevuvud::dicom
