/* error_code.h: why a call of libKelmCrypt failed, by kind.
 *
 * The one list of failure codes of the library. The C interface
 * (kelmcrypt.h, KelmError_code) gives these values; the C++ interface's
 * KelmCrypt::FailureCode (Failure.h) and Tollvane::VaultError::Code are
 * defined from them, so a value passes between the interfaces unchanged.
 * Plain C, included by both. The values never change; a later release may
 * add codes after the last one, so a caller treats a code it does not know
 * as KELM_ERROR_INTERNAL. docs/api.md ("Error codes") says when each is
 * given and what a caller does about it.
 */
#ifndef KELMCRYPT_ERROR_CODE_H
#define KELMCRYPT_ERROR_CODE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum KelmErrorCode {
  KELM_ERROR_INTERNAL = 1,          /* an unexpected failure inside the library */
  KELM_ERROR_INVALID_ARGUMENT = 2,  /* an argument outside what the function takes */
  KELM_ERROR_NOT_FOUND = 3,         /* a vault, container, record or vault key that is not there */
  KELM_ERROR_WRONG_CREDENTIALS = 4, /* the credentials do not open the vault, or the password
                                       and salt do not open the cipher text (or it was altered) */
  KELM_ERROR_INVALID_NAME = 5,      /* a vault or container name that cannot be used */
  KELM_ERROR_CORRUPT_DATA = 6,      /* stored data that does not authenticate or decode */
  KELM_ERROR_STORAGE = 7,           /* the database or the file system failed */
  KELM_ERROR_OUT_OF_MEMORY = 8,     /* memory (or the key derivation's memory) could not be had */
  KELM_ERROR_FILE_SYSTEM = 9,       /* copying, moving or removing files failed (vault rotation) */
  KELM_ERROR_BINDING_UNREADABLE = 10, /* this process cannot read the machine binding */
  KELM_ERROR_BINDING_CHANGED = 11,  /* the master vault was sealed for another machine binding or
                                       master-key table: see kelmcrypt rebind */
  KELM_ERROR_EMPTY_PASSWORD = 12,   /* nothing is sealed or opened under an empty password */
  KELM_ERROR_MALFORMED_TEXT = 13,   /* cipher text that is empty, not base64, truncated or not ours */
  KELM_ERROR_UNSUPPORTED_VERSION = 14,   /* a cipher-text format version this library does not read */
  KELM_ERROR_UNSUPPORTED_ALGORITHM = 15, /* a cipher algorithm this library does not know */
  KELM_ERROR_ALGORITHM_MISMATCH = 16,    /* cipher text sealed under the other algorithm */
  KELM_ERROR_UNSUPPORTED_COST = 17,      /* key-derivation cost outside the accepted bounds */
  KELM_ERROR_SERVER_INFO_UNAVAILABLE = 18, /* the server information file is missing, unreadable or
                                              has no usable install time */
  KELM_ERROR_MASTER_KEY_UNAVAILABLE = 19   /* the master-key table the settings name is malformed */
} KelmErrorCode;

#ifdef __cplusplus
}
#endif

#endif /* KELMCRYPT_ERROR_CODE_H */
