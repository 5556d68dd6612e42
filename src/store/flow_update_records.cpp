/*
 * Instantiates the JSON reading and writing of the update-check and validation-warning records,
 * which their header only declares for its includers.
 */
#include "store/flow_update_records.h"

#include "json/record_codec.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::FlowWarning)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::FlowWarningsReply)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::FlowVersionCheck)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::CheckUpdatesRequest)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::FlowUpdateInfo)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::CheckUpdatesResponse)
