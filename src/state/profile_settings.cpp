/*
 * Instantiates the JSON codec for ProfileSettings, which its header only declares.
 */
#include "state/profile_settings.h"

#include "json/record_codec.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::ProfileSettings)
