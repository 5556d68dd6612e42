/*
 * Instantiates the JSON code of the browser-profile records and returns the default browser type
 * as an owned string.
 */
#include "state/profile_records.h"

#include "json/record_codec.h"

namespace zolta {

std::string default_browser_type()
{
    return std::string(DEFAULT_BROWSER_TYPE);
}

}

// Each line matches a ZOLTA_JSON_DECLARE_RECORD in the header, so keep both lists in step.
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::ProfileFingerprint)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::ProfileExtension)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::ProfileEntry)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::ProxyEntry)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::OpenBrowserInfo)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::RestUpdateProfileFingerprintRequest)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::ProfileForWorkflow)
