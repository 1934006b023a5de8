/* BYTE-EXACT TEXTS of the SDK signature. Log readers match them as they
 * are; do not reword them. KVT1_BAD_SIGNATURE (signature.h) is one too. */
#ifndef KVT1_SIGNATURE_MESSAGES_H
#define KVT1_SIGNATURE_MESSAGES_H

#define KVT1_SIGNATURE_FN "signature_kvt1"
#define KVT1_SIGNATURE_MSG_UNREADABLE "Cannot read program file (%s) for the signature"

#endif
