#include "state/sensitive_page_records.h"

#include "json/record_codec.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::SensitivePageException)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::SensitivePageGuard)
