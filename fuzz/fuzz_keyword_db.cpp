// Fuzzes the keyword database reader with outside input:
//   first byte even: the rest is the plaintext document; it is encrypted
//     as the publisher does (salted AES-256-CBC, MD5 key derivation), read,
//     made current and used to refine a few items;
//   first byte odd: the rest is the file itself (decryption of junk).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/evp.h>

#include "database/keyword_db.h"
#include "database/url_match_result.h"

namespace {

const char kPhrase[] = "Fuzz-Phrase1";

const std::string &file_path() {
  static std::string path;
  if (path.empty()) {
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    path = std::string(base) + "/kvt1-fuzz-keyworddb-" + std::to_string(getpid());
  }
  return path;
}

bool encrypt(const uint8_t *data, size_t size, std::vector<uint8_t> &out) {
  const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char key[32], iv[16];
  if (EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), salt, (const unsigned char *)kPhrase, sizeof(kPhrase) - 1, 1, key,
                     iv) != 32)
    return false;
  out.assign((const uint8_t *)"Salted__", (const uint8_t *)"Salted__" + 8);
  out.insert(out.end(), salt, salt + 8);
  std::vector<uint8_t> c(size + 32);
  int l1 = 0, l2 = 0;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
            EVP_EncryptUpdate(ctx, c.data(), &l1, data, (int)size) == 1 &&
            EVP_EncryptFinal_ex(ctx, c.data() + l1, &l2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) out.insert(out.end(), c.begin(), c.begin() + l1 + l2);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  std::vector<uint8_t> file;
  if ((data[0] & 1) == 0) {
    if (!encrypt(data + 1, size - 1, file)) return 0;
  } else {
    file.assign(data + 1, data + size);
  }
  FILE *f = fopen(file_path().c_str(), "wb");
  if (f == nullptr) return 0;
  if (!file.empty()) fwrite(file.data(), 1, file.size(), f);
  fclose(f);

  CKeywordDB db;
  db.SetEnable("1");
  db.SetPassPhrase(kPhrase);
  db.Update(file_path());
  db.Reload();
  url_match3_r_ r;
  memset(&r, 0, sizeof(r));
  r.count = 10;
  for (int i = 0; i < 10; i++) r.category[i] = i * 100;
  const char *urls[] = {"http://www.example.com/sport/football", "", "http://a.b/?q=a.b c"};
  for (const char *u : urls) {
    db.Match3(u, URL_MATCH_OPT_KEYWORD, &r, 100);
    db.Match3(u, URL_MATCH_OPT_KEYWORD | 0x400, &r, 0);
  }
  db.ClearTemporary();
  db.Fini();
  unlink(file_path().c_str());
  return 0;
}
