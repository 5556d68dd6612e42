/*
 * Instantiates the JSON record code for AccountProfile, pairing with the declaration in its
 * header.
 */
#include "state/account_profile.h"

#include "json/record_codec.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::AccountProfile)
