/*
 * Instantiates the JSON codec for the store records here, once, matching the declarations that
 * close the header.
 */
#include "store/store_records.h"

#include "json/record_codec.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::FlowMaintenance)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::StoreFlowSummary)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::StoreCatalog)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::StoreFlowVersion)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::StoreFlowDetail)
