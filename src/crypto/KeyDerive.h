// Derivation of the keys with which the library protects what it keeps or sends on its
// own account, from a pass string (usually the installation's key string) and a
// selector that picks one of seven constants of the installation.
#pragma once

#include <cstdint>

#include "crypto/AlgId.h"
#include "common/base/TSResult.h"

// Selectors and their constants' index in the installation's KdfConstants setting.
#define KDF_SELECTOR_16 16u
#define KDF_SELECTOR_32 32u
#define KDF_SELECTOR_48 48u
#define KDF_SELECTOR_64 64u    // cache records, key records of application key files
#define KDF_SELECTOR_80 80u    // key that enciphers a new device authentication key
#define KDF_SELECTOR_96 96u    // formatting: external authentication, master-file keys
#define KDF_SELECTOR_112 112u  // transfer key, cached user PIN, session keys to the token

#define KDF_PASS_MIN_LEN 8
#define KDF_PASS_MAX_LEN 32
#define KDF_OUT_MIN_LEN 8u
#define KDF_OUT_MAX_LEN 32u

// Derives outLength (8 to 32) bytes into out from passLength (8 to 32) bytes of pass and
// a selector (16, 32, ..., 112). The reserved arguments are not read (callers pass 0, 0
// and 1). 0, or TSR_KDF_INVALID_PARAM with nothing written for a bad argument or when
// the installation has no KdfConstants.
TSRV DeriveKeyFromString(const u8* pass, i32 passLength, u32 reserved1, u32 reserved2, u32 selector, u8* out,
                         u32 outLength, u32 reserved3);
