// JNI binding of the public calls for the Java class com.halvern.kvt1.Kvt1.
// Each native forwards to the kvt1_* call of the same name in
// libkvt1_daemon_client and copies the C record into the caller's Java
// object. Misuse (null objects, short arrays, ended sessions) becomes a Java
// exception: a JNI call on a null or too short array would otherwise take
// the whole JVM down.
#include <jni.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "com_halvern_kvt1_Kvt1.h"
#include "kvt1.h"

namespace {

// Used both for GetEnv and as the return value of JNI_OnLoad, so the version the library asks for
// and the one it announces cannot drift apart.
constexpr jint kJniVersion = JNI_VERSION_1_6;
constexpr int kItems = 10;         // items any check or categorise call writes at most
constexpr int kGroupEntries = 16;  // entries of one category_group row
// Counted in bytes, and passed to kvt1_check_dbversion as the capacity of the stack buffer that
// receives the version text.
constexpr int kVersionBuffer = 1024;
// Counted in ids, not bytes: kvt1_get_info_list gets this as its capacity, and the count it hands
// back is clamped to it before the buffer is read.
constexpr int kIdBuffer = 1024;

// Classes and ids, taken once at load time and only read afterwards.
struct ids_t {
  // These classes are held as global references, because the local ones FindClass returns die when
  // JNI_OnLoad returns, while fill_list needs array_list and list_item in later calls.
  // drop_globals releases them.
  jclass array_list = nullptr, list_item = nullptr, list_result = nullptr;
  jmethodID array_list_init = nullptr, array_list_add = nullptr, list_item_init = nullptr;
  // Java long fields holding the address of a heap-allocated HCTE cell, 0 where there is no
  // session. begin writes the address, cell_of reads it back and end clears it.
  jfieldID hctc_handle = nullptr, hctm_handle = nullptr;
  struct {
    // load_ids fills this struct, and the ones below, by position from a braced list. The members
    // share one type, so a changed order here without the same change there still compiles and
    // sends values into the wrong Java fields.
    jfieldID count, category, category_secondary, category_security, flag, matched_index, matched_length, matched_url;
  } r2{};
  struct {
    jfieldID size, count, iab_t1_category, iab_t2_category, level, flag, iab_t3_category, iab_t4_category,
        zol_content_rating, zol_non_standard, zol_illegal_content, zol_brand_safe;
  } iab3{};
  struct {
    jfieldID size, count, category, iab_t1_category, iab_t2_category, reputation, level, flag, category_secondary,
        category_security, iab_t3_category, iab_t4_category, zol_content_rating, zol_non_standard, zol_illegal_content,
        zol_brand_safe;
  } r3iab{};
  struct {
    jfieldID name, description, extra_info;
  } info{};
  struct {
    // category_group is the one field here that is an int[][]: a row for each item, and each row
    // must take kGroupEntries ints.
    jfieldID size, count, type, category, category_secondary, category_security, reputation, flag, age_rating,
        country_code_length, location_string_length, category_group_count, volume_index, country_code, location_string,
        category_group;
  } cat{};
  struct {
    jfieldID size, list_count, column_count, items, handle;
  } list{};
  jfieldID list_item_columns = nullptr;
};
ids_t g;

// ThrowNew only leaves the exception pending and the C++ code runs on, so callers must return soon
// after. If the class itself is not found, FindClass leaves its own error pending, so Java still
// sees an exception.
void throw_java(JNIEnv *env, const char *cls, const std::string &msg) {
  if (env->ExceptionCheck()) return;  // the first fault is the one to report
  jclass c = env->FindClass(cls);
  if (c) env->ThrowNew(c, msg.c_str());
}
void illegal_argument(JNIEnv *env, const std::string &msg) {
  throw_java(env, "java/lang/IllegalArgumentException", msg);
}
void illegal_state(JNIEnv *env, const std::string &msg) { throw_java(env, "java/lang/IllegalStateException", msg); }

// Java String arguments as modified UTF-8 text; a null String stays null
// (the C calls answer KVT1_ERR_INVALIDPARAMETER where a text is required).
class utf8 {
 public:
  // get() is null both for a null Java String and for a failed conversion, so callers test
  // failed() to tell the two apart. The jstring must stay a live reference for as long as this
  // object exists, since the destructor needs it.
  utf8(JNIEnv *env, jstring s) : env_(env), s_(s) {
    if (s_) {
      text_ = env_->GetStringUTFChars(s_, nullptr);
      failed_ = text_ == nullptr;  // OutOfMemoryError pending
    }
  }
  // ReleaseStringUTFChars is one of the JNI calls allowed while an exception is pending, so this
  // may run on error paths too.
  ~utf8() {
    if (text_) env_->ReleaseStringUTFChars(s_, text_);
  }
  // A copy would release the same characters a second time.
  utf8(const utf8 &) = delete;
  utf8 &operator=(const utf8 &) = delete;
  const char *get() const { return text_; }
  bool failed() const { return failed_; }

 private:
  JNIEnv *env_;
  jstring s_;
  const char *text_ = nullptr;
  bool failed_ = false;
};

// A Java String of C text. The text comes from the daemon and need not be
// valid modified UTF-8, which NewStringUTF requires, so it is decoded here:
// UTF-8 (with surrogates encoded one by one, as Java writes them) to
// UTF-16, and a byte that starts no valid sequence as U+FFFD.
jstring new_string(JNIEnv *env, const char *text, size_t max) {
  // Read as unsigned bytes, because plain char may be signed and the comparisons with 0xC2 and
  // above would then fail.
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  // Stops at the first NUL or at max, whichever comes first, so a fixed-size record field that is
  // filled to its last byte is not read past its end.
  const size_t n = strnlen(text, max);
  std::vector<jchar> out;
  // One unit per input byte is enough: a four-byte sequence gives two units, the shorter ones and
  // a bad byte give one.
  out.reserve(n);
  size_t i = 0;
  // The bound is tested before the byte is read, so a sequence cut off at the end of the text
  // counts as invalid and is not read beyond n.
  auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<jchar>(c));
      i += 1;
    } else if (c >= 0xC2 && c < 0xE0 && cont(1)) {
      // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. Leads C0 and C1 are left out because they could
      // only encode values below 0x80; the pair C0 80 therefore falls to the last branch and
      // becomes two U+FFFD.
      out.push_back(static_cast<jchar>(((c & 0x1F) << 6) | (p[i + 1] & 0x3F)));
      i += 2;
    } else if (c >= 0xE0 && c < 0xF0 && cont(1) && cont(2)) {
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
      const unsigned v = ((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
      // A value that would have fitted a shorter form is refused. Only the lead byte is consumed,
      // so E0 80 80 gives three U+FFFD, one for the lead and one for each stray continuation byte.
      if (v < 0x800) {
        out.push_back(0xFFFD);
        i += 1;
        continue;
      }
      // Values from D800 to DFFF are passed through unchanged: ED A0 80 gives the unit D800, and a
      // pair encoded as two three-byte sequences comes out as a proper UTF-16 pair.
      out.push_back(static_cast<jchar>(v));
      i += 3;
    } else if (c >= 0xF0 && c < 0xF5 && cont(1) && cont(2) && cont(3)) {
      // F0 9F 98 80 gives v = 0x1F600. Less 0x10000 that is 0xF600, whose upper bits 0x3D and
      // lower ten bits 0x200 make the surrogate pair D83D DE00.
      const unsigned v = ((c & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
      // The lead byte test alone does not bound the value: F4 90 80 80 decodes to 0x110000, beyond
      // the last code point, and F0 80 80 80 decodes to 0. Without this check the surrogate
      // arithmetic below would produce nonsense units.
      if (v < 0x10000 || v > 0x10FFFF) {
        out.push_back(0xFFFD);
        i += 1;
        continue;
      }
      out.push_back(static_cast<jchar>(0xD800 + ((v - 0x10000) >> 10)));
      out.push_back(static_cast<jchar>(0xDC00 + ((v - 0x10000) & 0x3FF)));
      i += 4;
    } else {
      out.push_back(0xFFFD);
      i += 1;
    }
  }
  // An empty vector may return a null data pointer, so NewString gets the address of a real unit
  // together with length 0.
  static const jchar none = 0;
  return env->NewString(out.empty() ? &none : out.data(), static_cast<jsize>(out.size()));
}

// Locals made by one native call are dropped together when it returns, so
// a call that builds many objects cannot outgrow the local frame.
class local_frame {
 public:
  // A failed PushLocalFrame leaves an OutOfMemoryError pending, so callers just return when ok()
  // is false.
  local_frame(JNIEnv *env, jint capacity) : env_(env) { ok_ = env_->PushLocalFrame(capacity) == 0; }
  ~local_frame() {
    // Popped only if the push succeeded, otherwise the frame of the caller would go. Passing
    // nullptr means no reference made inside survives; objects live on only if something outside
    // the frame, such as a Java field or array, refers to them.
    if (ok_) env_->PopLocalFrame(nullptr);
  }
  local_frame(const local_frame &) = delete;
  local_frame &operator=(const local_frame &) = delete;
  bool ok() const { return ok_; }

 private:
  JNIEnv *env_;
  bool ok_;
};

// The session of a handle object, or null with an exception pending.
HCTE *cell_of(JNIEnv *env, jobject handle, jfieldID field) {
  // Callers must return at once on null: Java throws the pending exception when the native returns
  // and ignores the returned code.
  if (!handle) {
    illegal_argument(env, "handle object is null");
    return nullptr;
  }
  jlong cell = env->GetLongField(handle, field);
  // 0 is the default of a Java long field and also what end and a failed begin write, so one test
  // covers a handle that was never begun and one that has ended.
  if (cell == 0) {
    illegal_state(env, "the session has ended or was never begun");
    return nullptr;
  }
  // Goes through intptr_t, the reverse of the cast in begin. Where pointers have 32 bits, an
  // address with its top bit set was sign-extended on the way in, and narrowing it here gives back
  // the same address.
  return reinterpret_cast<HCTE *>(static_cast<intptr_t>(cell));
}

// The session of a native that answers into an object, or null with an
// exception pending and the code to return in *rc (the object missing is
// named by missing).
HCTE *cell_with_result(JNIEnv *env, jobject handle, jfieldID field, jobject result, const char *missing, jint *rc) {
  // The session is checked before the result object, so if both are missing the exception speaks
  // of the session. *rc is written only when null is returned.
  HCTE *cell = cell_of(env, handle, field);
  if (!cell) {
    *rc = KVT1_ERR_BADHANDLE;
    return nullptr;
  }
  if (!result) {
    illegal_argument(env, missing);
    *rc = KVT1_ERR_INVALIDPARAMETER;
    return nullptr;
  }
  return cell;
}

// call(text) with a Java string as UTF-8, released before this returns.
template <class F>
jint with_utf8(JNIEnv *env, jstring text, F call) {
  // The text is released as soon as call has returned, so call must not keep the pointer. A null
  // String does not count as failed and reaches call as a null pointer.
  utf8 u(env, text);
  if (u.failed()) return KVT1_ERR_NOTENOUGHMEMORY;
  return call(u.get());
}

// Opens a session and ties it to a Java object. The C call writes its HCTE into a cell on the
// heap; on success the address of the cell goes into the Java field and the Java object owns it
// until end, on failure the cell is freed here.
jint begin(JNIEnv *env, jstring path, jint flags, jobject handle, jfieldID field,
           int (*call)(const char *, int, HCTE *)) {
  if (!handle) {
    illegal_argument(env, "handle object is null");
    return KVT1_ERR_INVALIDPARAMETER;
  }
  // nothrow, because a C++ exception must not leave a native method and unwind into the JVM.
  HCTE *cell = new (std::nothrow) HCTE(nullptr);
  if (!cell) return KVT1_ERR_BADHANDLE;
  int rc;
  {
    utf8 p(env, path);
    if (p.failed()) {
      delete cell;
      return KVT1_ERR_NOTENOUGHMEMORY;
    }
    // An error from the library comes back as a plain code without a Java exception; exceptions
    // are kept for misuse and lack of memory.
    rc = call(p.get(), flags, cell);
  }
  if (rc == 0) {
    env->SetLongField(handle, field, static_cast<jlong>(reinterpret_cast<intptr_t>(cell)));
  } else {
    // Clears whatever the field held, so a later call on this object is answered with
    // IllegalStateException instead of following an address that is about to be freed.
    env->SetLongField(handle, field, 0);
    delete cell;
  }
  return rc;
}

// Closes a session whatever the library answers: the result of call is dropped, the cell is freed
// and 0 is returned. The library needs *cell, so it is called first; the field is zeroed before
// the cell goes. A second end on the same object finds 0 and gets IllegalStateException.
jint end(JNIEnv *env, jobject handle, jint flags, jfieldID field, int (*call)(HCTE, int)) {
  HCTE *cell = cell_of(env, handle, field);
  if (!cell) return KVT1_ERR_BADHANDLE;
  call(*cell, flags);
  env->SetLongField(handle, field, 0);
  delete cell;
  return 0;
}

// Brings a count from the library or from a Java field into 0..max before it is used as a loop
// bound: with max 10, -3 gives 0, 12 gives 10 and 7 stays 7.
int clamp_items(int count, int max) { return count < 0 ? 0 : (count > max ? max : count); }

// An array field of a result object that must hold at least n entries, or
// null with IllegalArgumentException pending. With n 0 a null array is fine.
template <class A>
A array_field(JNIEnv *env, jobject obj, jfieldID field, const char *name, int n, bool *bad) {
  // bad is sticky: after the first fault further calls do nothing, since JNI look-ups may not be
  // made with an exception pending. That lets callers fetch several arrays in a row and test bad
  // once.
  if (*bad) return nullptr;
  A a = static_cast<A>(env->GetObjectField(obj, field));
  // The array may be null here; the clearing helpers accept that.
  if (n == 0) return a;
  if (!a) {
    illegal_argument(env, std::string("result array ") + name + " is null");
    *bad = true;
  } else if (env->GetArrayLength(a) < n) {
    illegal_argument(env, std::string("result array ") + name + " has " + std::to_string(env->GetArrayLength(a)) +
                              " entries, the answer needs " + std::to_string(n));
    *bad = true;
  }
  // An array that is too short is returned as well, so callers must decide by *bad and not by the
  // pointer.
  return a;
}

// How many entries of a result object's arrays hold an earlier answer: the
// part to clear when a later call finds nothing.
int used_items(JNIEnv *env, jobject obj, jfieldID count_field) {
  // The count is whatever the Java object holds, and Java code may have changed it, hence the
  // clamp.
  return clamp_items(env->GetIntField(obj, count_field), kItems);
}

// Entries of an array that a clear may touch: what the array holds of the
// used part (a short or null array is simply cleared as far as it goes).
template <class A>
int clearable(JNIEnv *env, A a, int used) {
  // With 5 used entries an array of length 3 gives 3, and a null array gives 0.
  if (!a) return 0;
  jsize len = env->GetArrayLength(a);
  return used < len ? used : len;
}

// Does not check the length: n must already be known to fit, as array_field or an explicit length
// test ensures.
void set_ints(JNIEnv *env, jintArray a, int n, const int *values) {
  if (a && n > 0) env->SetIntArrayRegion(a, 0, n, values);
}
// used must not exceed kGroupEntries, the length of the static zero block. The callers pass at
// most kItems (10) for result arrays and kGroupEntries (16) for a row of category_group.
void zero_ints(JNIEnv *env, jintArray a, int used) {
  static const int zeros[kGroupEntries] = {};
  int n = clearable(env, a, used);
  if (n > 0) env->SetIntArrayRegion(a, 0, n, zeros);
}
void null_strings(JNIEnv *env, jobjectArray a, int used) {
  int n = clearable(env, a, used);
  for (int i = 0; i < n; ++i) env->SetObjectArrayElement(a, i, nullptr);
}

// The first n entries of a string array made by make(i), or with n 0 the
// used entries cleared; false where a string could not be made.
template <class F>
bool put_strings(JNIEnv *env, jobjectArray a, int n, int used, F make) {
  if (n == 0) {
    null_strings(env, a, used);
    return true;
  }
  for (int i = 0; i < n; ++i) {
    // If a string cannot be made, the entries before it have already been replaced. The callers
    // then return without writing the count field, and the pending exception tells Java that the
    // object is not complete.
    jstring s = make(i);
    if (!s) return false;
    env->SetObjectArrayElement(a, i, s);
    // The array now holds the string, so dropping the local keeps one string reference alive at a
    // time, whatever n is.
    env->DeleteLocalRef(s);
  }
  return true;
}

// A fixed-size text of a record entry as a Java string; empty where its
// length says it holds none.
jstring entry_string(JNIEnv *env, int length, const char *text, size_t max) {
  // length only decides whether there is a text; how much is read depends on the NUL and on max. A
  // wrong length can therefore not cause a read past the field.
  return length > 0 ? new_string(env, text, max) : env->NewStringUTF("");
}

// One row of a copy table: which Java array receives which record array. values must have at least
// as many entries as the n given to copy_int_arrays, and name appears in the exception text.
struct int_field {
  jfieldID id;
  const char *name;
  const int *values;  // the record's array
};

// Copies the first n entries of each record array into the object's arrays,
// after checking them all, so a short array leaves the object unchanged.
// With n 0 the object's earlier items are cleared instead.
bool copy_int_arrays(JNIEnv *env, jobject obj, const int_field *fields, size_t count, int n, int used) {
  std::vector<jintArray> arrays(count);
  bool bad = false;
  // The first pass fetches and checks; nothing is written until every array has passed.
  // array_field does nothing once bad is set, so the loop needs no early exit.
  for (size_t i = 0; i < count; ++i)
    arrays[i] = array_field<jintArray>(env, obj, fields[i].id, fields[i].name, n, &bad);
  if (bad) return false;
  for (size_t i = 0; i < count; ++i) {
    if (n > 0)
      set_ints(env, arrays[i], n, fields[i].values);
    else
      zero_ints(env, arrays[i], used);
    env->DeleteLocalRef(arrays[i]);
  }
  // The writes are not checked one by one, so an exception raised by any of them is caught here.
  return !env->ExceptionCheck();
}

// ---- version-2 check ----
jint check_url2(JNIEnv *env, jobject handle, jstring url, jint option, jobject result) {
  jint rc;
  HCTE *cell = cell_with_result(env, handle, g.hctc_handle, result, "result object is null", &rc);
  if (!cell) return rc;
  category_result2_s r;
  // Anything the library does not fill in reads as 0 or as an empty text afterwards.
  memset(&r, 0, sizeof r);
  rc = with_utf8(env, url, [&](const char *u) { return kvt1_check_url2(*cell, u, option, &r); });
  // The result object is not touched when the check fails, so it still shows its earlier answer.
  if (rc != 0) return rc;
  local_frame frame(env, 32);
  if (!frame.ok()) return KVT1_ERR_NOTENOUGHMEMORY;
  const int n = clamp_items(r.count, kItems);
  // Needed only to clear old items. With n above 0 just the first n entries are written: after an
  // answer of 7 items, an answer of 3 leaves entries 3 to 6 as they were, and the count of 3 tells
  // Java where to stop.
  const int used = n == 0 ? used_items(env, result, g.r2.count) : 0;
  int flags[kItems];
  int zero[kItems] = {};
  // int_field points at ints, so the flags are converted one at a time into an int array first.
  for (int i = 0; i < kItems; ++i) flags[i] = r.flag[i];
  // Without the multi-category option zeros are written for the secondary and security categories,
  // so values from an earlier call that did ask for them do not show through.
  const bool multi = (option & KVT1_OPT_MULTI_CATEGORY) != 0;
  const int_field fields[] = {
      {g.r2.category, "category", r.category},
      {g.r2.flag, "flag", flags},
      {g.r2.matched_index, "matched_index", r.matched_index},
      {g.r2.matched_length, "matched_length", r.matched_length},
      {g.r2.category_secondary, "category_secondary", multi ? r.category_secondary : zero},
      {g.r2.category_security, "category_security", multi ? r.category_security : zero},
  };
  bool bad = false;
  // Checked ahead of copy_int_arrays, so a URL array that is too short also leaves the whole
  // object unchanged.
  jobjectArray urls = array_field<jobjectArray>(env, result, g.r2.matched_url, "matched_url", n, &bad);
  // rc is 0 here although the copy was refused; the pending exception is what Java sees.
  if (bad) return rc;
  if (!copy_int_arrays(env, result, fields, sizeof fields / sizeof fields[0], n, used)) return rc;
  if (!put_strings(env, urls, n, used,
                   [&](int i) { return new_string(env, r.matched_url[i], sizeof r.matched_url[i]); }))
    return rc;
  // Written last, so the object shows the new count only once its arrays hold the new items.
  env->SetIntField(result, g.r2.count, n);
  return rc;
}

// ---- IAB version-3 check ----
jint check_iab3(JNIEnv *env, jobject handle, jstring url, jint option, jobject result) {
  jint rc;
  HCTE *cell = cell_with_result(env, handle, g.hctc_handle, result, "result object is null", &rc);
  if (!cell) return rc;
  iab_category_result3_s r;
  memset(&r, 0, sizeof r);
  // Set after the memset, which would wipe it, and before the call, which gets the record with its
  // size filled in.
  r.size = sizeof r;
  rc = with_utf8(env, url, [&](const char *u) { return kvt1_check_iab3(*cell, u, option, &r); });
  if (rc != 0) return rc;
  local_frame frame(env, 32);
  if (!frame.ok()) return KVT1_ERR_NOTENOUGHMEMORY;
  const int n = clamp_items(r.count, kItems);
  const int used = n == 0 ? used_items(env, result, g.iab3.count) : 0;
  const int_field fields[] = {
      {g.iab3.iab_t1_category, "iab_t1_category", r.iab_t1_category},
      {g.iab3.iab_t2_category, "iab_t2_category", r.iab_t2_category},
      {g.iab3.level, "level", r.level},
      {g.iab3.flag, "flag", r.flag},
      {g.iab3.iab_t3_category, "iab_t3_category", r.iab_t3_category},
      {g.iab3.iab_t4_category, "iab_t4_category", r.iab_t4_category},
      {g.iab3.zol_content_rating, "zol_content_rating", r.zol_content_rating},
      {g.iab3.zol_non_standard, "zol_non_standard", r.zol_non_standard},
      {g.iab3.zol_illegal_content, "zol_illegal_content", r.zol_illegal_content},
      {g.iab3.zol_brand_safe, "zol_brand_safe", r.zol_brand_safe},
  };
  // This result has no string arrays, so the check inside copy_int_arrays covers everything and no
  // separate pass is needed before it.
  if (!copy_int_arrays(env, result, fields, sizeof fields / sizeof fields[0], n, used)) return rc;
  env->SetIntField(result, g.iab3.size, r.size);
  env->SetIntField(result, g.iab3.count, n);
  return rc;
}

// ---- categorise ----
jint categorize(JNIEnv *env, jobject handle, jstring url, jint option1, jint option2, jobject result) {
  jint rc;
  HCTE *cell = cell_with_result(env, handle, g.hctc_handle, result, "result object is null", &rc);
  if (!cell) return rc;
  // The record is 12 KiB: on the heap, so deep Java stacks stay safe.
  std::unique_ptr<categorize_result_s> rp(new (std::nothrow) categorize_result_s);
  // Allocated with nothrow, so lack of memory becomes a return code instead of a C++ exception.
  // The unique_ptr frees the record on all the returns below.
  if (!rp) return KVT1_ERR_NOTENOUGHMEMORY;
  categorize_result_s &r = *rp;
  memset(&r, 0, sizeof r);
  r.size = sizeof r;
  rc = with_utf8(env, url, [&](const char *u) { return kvt1_categorize(*cell, u, option1, option2, &r); });
  if (rc != 0) return rc;
  // Up to 24 locals are alive together: 3 object arrays, 10 rows and the 11 int arrays that
  // copy_int_arrays fetches before it writes.
  local_frame frame(env, 48);
  if (!frame.ok()) return KVT1_ERR_NOTENOUGHMEMORY;
  const int n = clamp_items(r.count, kItems);
  const int used = n == 0 ? used_items(env, result, g.cat.count) : 0;
  const int_field fields[] = {
      {g.cat.type, "type", r.type},
      {g.cat.category, "category", r.category},
      {g.cat.category_secondary, "category_secondary", r.category_secondary},
      {g.cat.category_security, "category_security", r.category_security},
      {g.cat.reputation, "reputation", r.reputation},
      {g.cat.flag, "flag", r.flag},
      {g.cat.age_rating, "age_rating", r.age_rating},
      {g.cat.country_code_length, "country_code_length", r.country_code_length},
      {g.cat.location_string_length, "location_string_length", r.location_string_length},
      {g.cat.category_group_count, "category_group_count", r.category_group_count},
      {g.cat.volume_index, "volume_index", r.volume_index},
  };
  bool bad = false;
  jobjectArray countries = array_field<jobjectArray>(env, result, g.cat.country_code, "country_code", n, &bad);
  jobjectArray locations = array_field<jobjectArray>(env, result, g.cat.location_string, "location_string", n, &bad);
  jobjectArray groups = array_field<jobjectArray>(env, result, g.cat.category_group, "category_group", n, &bad);
  if (bad) return rc;
  // Every row must take its 16 entries before anything is written.
  std::vector<jintArray> rows;
  // With n 0 this loop does not run, which matters because groups may be null then.
  for (int i = 0; i < n; ++i) {
    jintArray row = static_cast<jintArray>(env->GetObjectArrayElement(groups, i));
    if (!row || env->GetArrayLength(row) < kGroupEntries) {
      illegal_argument(env, "result array category_group[" + std::to_string(i) + "] is " +
                                (row ? "shorter than 16 entries" : "null"));
      return rc;
    }
    // The row references are kept for the write further down, so the rows written are the very
    // ones whose length was checked.
    rows.push_back(row);
  }
  if (!copy_int_arrays(env, result, fields, sizeof fields / sizeof fields[0], n, used)) return rc;
  if (!put_strings(env, countries, n, used,
                   [&](int i) {
                     return entry_string(env, r.country_code_length[i], r.country_code[i], sizeof r.country_code[i]);
                   }) ||
      !put_strings(env, locations, n, used, [&](int i) {
        return entry_string(env, r.location_string_length[i], r.location_string[i], sizeof r.location_string[i]);
      }))
    return rc;
  if (n > 0) {
    for (int i = 0; i < n; ++i) {
      // The row starts as zeros and is written in full, so a shorter group leaves nothing of an
      // older, longer one: with a group count of 3, entries 0 to 2 are set and 3 to 15 become 0.
      int row[kGroupEntries] = {};
      // The clamp keeps the loop inside both the record's row and the local one, whatever count
      // the record carries.
      const int filled = clamp_items(r.category_group_count[i], kGroupEntries);
      for (int k = 0; k < filled; ++k) row[k] = r.category_group[i][k];
      env->SetIntArrayRegion(rows[static_cast<size_t>(i)], 0, kGroupEntries, row);
      env->DeleteLocalRef(rows[static_cast<size_t>(i)]);
    }
  } else {
    // Nothing found: the rows of the earlier answer are zeroed as far as they exist. A null outer
    // array gives 0 rows, and zero_ints skips a null row and clears a short one up to its length.
    const int clear_rows = clearable(env, groups, used);
    for (int i = 0; i < clear_rows; ++i) {
      jintArray row = static_cast<jintArray>(env->GetObjectArrayElement(groups, i));
      zero_ints(env, row, kGroupEntries);
      if (row) env->DeleteLocalRef(row);
    }
  }
  // Catches exceptions from the row writes, so size and count are not updated after a failed copy.
  if (env->ExceptionCheck()) return rc;
  env->SetIntField(result, g.cat.size, r.size);
  env->SetIntField(result, g.cat.count, n);
  return rc;
}

// ---- lists ----
// Builds the Java side of a native list; false with an exception pending.
bool fill_list(JNIEnv *env, jobject result, const list_result_s *l) {
  // The Java objects are built completely before result is touched, so a failure part-way leaves
  // its fields as they were. An empty list gives an empty ArrayList, not null.
  local_frame frame(env, 16);
  if (!frame.ok()) return false;
  jobject items = env->NewObject(g.array_list, g.array_list_init);
  if (!items) return false;
  for (int row = 0; row < l->list_count; ++row) {
    // Each row's locals go before the next row, however long the list.
    local_frame row_frame(env, 8);
    if (!row_frame.ok()) return false;
    jobject columns = env->NewObject(g.array_list, g.array_list_init);
    if (!columns) return false;
    const list_item_s *item = l->items ? l->items[row] : nullptr;
    for (int c = 0; c < l->column_count; ++c) {
      // A missing row, column table or cell becomes an empty string, so each ListItem gets exactly
      // column_count strings and Java code can index them without null checks.
      const char *text = item && item->columns && item->columns[c] ? item->columns[c] : "";
      jstring s = new_string(env, text, strlen(text));
      if (!s) return false;
      env->CallBooleanMethod(columns, g.array_list_add, s);
      env->DeleteLocalRef(s);
      // add can throw when the ArrayList has to grow, and no further object may be created with
      // that exception pending. Its boolean result carries no news.
      if (env->ExceptionCheck()) return false;
    }
    jobject li = env->NewObject(g.list_item, g.list_item_init);
    if (!li) return false;
    env->SetObjectField(li, g.list_item_columns, columns);
    env->CallBooleanMethod(items, g.array_list_add, li);
    if (env->ExceptionCheck()) return false;
  }
  env->SetObjectField(result, g.list.items, items);
  env->SetIntField(result, g.list.list_count, l->list_count);
  env->SetIntField(result, g.list.column_count, l->column_count);
  env->SetIntField(result, g.list.size, static_cast<jint>(l->size));
  // The native list stays allocated after its texts have been copied; this address is what
  // free_call later hands to the release function.
  env->SetLongField(result, g.list.handle, static_cast<jlong>(reinterpret_cast<intptr_t>(l)));
  return true;
}

// Fetches a native list, copies it into a ListResult and leaves its address there for a later
// free. call and release must belong together, because release gets exactly the pointer that call
// produced.
jint list_call(JNIEnv *env, jobject handle, jfieldID handle_field, jint flags, jobject result,
               int (*call)(HCTE, int, list_result_s **), int (*release)(HCTE, list_result_s *)) {
  jint rc;
  HCTE *cell = cell_with_result(env, handle, handle_field, result, "ListResult is null", &rc);
  if (!cell) return rc;
  list_result_s *l = nullptr;
  rc = call(*cell, flags, &l);
  // A successful call without a list ends here too: it returns 0 and leaves handle at 0, so there
  // is nothing to free.
  if (rc != 0 || !l) {
    env->SetLongField(result, g.list.handle, 0);
    return rc;
  }
  if (!fill_list(env, result, l)) {
    // The caller gets the exception and no handle, so nothing may stay allocated.
    release(*cell, l);
    env->SetLongField(result, g.list.handle, 0);
    return KVT1_ERR_NOTENOUGHMEMORY;
  }
  return 0;
}

// Gives back the list that list_call left in result. The handle must belong to the same kind of
// session, since its cell is passed to release along with the list.
jint free_call(JNIEnv *env, jobject handle, jfieldID handle_field, jobject result,
               int (*release)(HCTE, list_result_s *)) {
  jint rc;
  HCTE *cell = cell_with_result(env, handle, handle_field, result, "ListResult is null", &rc);
  if (!cell) return rc;
  list_result_s *l = reinterpret_cast<list_result_s *>(static_cast<intptr_t>(env->GetLongField(result, g.list.handle)));
  rc = release(*cell, l);
  // The address is forgotten only once the release succeeded; after a failure the handle stays in
  // place and the free can be tried again. The strings in items are Java copies and do not point
  // into the native list.
  if (rc == 0) {
    env->SetLongField(result, g.list.handle, 0);
    env->SetObjectField(result, g.list.items, nullptr);
  }
  return rc;
}

// An int[] argument that must hold at least one entry (size and count
// answers), or null with IllegalArgumentException pending.
bool one_entry(JNIEnv *env, jintArray a, const char *name) {
  // After true, a SetIntArrayRegion of one entry at index 0 is sure to fit.
  if (!a) {
    illegal_argument(env, std::string(name) + " array is null");
    return false;
  }
  if (env->GetArrayLength(a) < 1) {
    illegal_argument(env, std::string(name) + " array is empty");
    return false;
  }
  return true;
}

// Shared body of the management calls that take just a session and one int. value is passed on
// unchanged, as an option for some calls and as flags for others.
jint simple_dbmng(JNIEnv *env, jobject handle, jint value, int (*call)(HCTE, int)) {
  HCTE *cell = cell_of(env, handle, g.hctm_handle);
  if (!cell) return KVT1_ERR_BADHANDLE;
  return call(*cell, value);
}

// Serves both session kinds; field must be the id for the class of handle, and call the matching
// function. A null domain reaches the library as a null pointer.
jint clear_cache(JNIEnv *env, jobject handle, jfieldID field, jint option, jstring domain,
                 int (*call)(HCTE, int, const char *)) {
  HCTE *cell = cell_of(env, handle, field);
  if (!cell) return KVT1_ERR_BADHANDLE;
  return with_utf8(env, domain, [&](const char *d) { return call(*cell, option, d); });
}

// ---- load-time look-ups ----
bool load_ids(JNIEnv *env) {
  // ok turns false at the first failed look-up, and from then on the helpers below return null
  // without touching JNI, which may not be used while the error is pending. The long list of
  // look-ups therefore needs no checks in between, and the error Java sees names the first missing
  // item.
  bool ok = true;
  auto cls = [&](const char *name) -> jclass {
    if (!ok) return nullptr;
    jclass c = env->FindClass(name);
    if (!c) ok = false;
    return c;
  };
  auto field = [&](jclass c, const char *name, const char *sig) -> jfieldID {
    if (!ok || !c) return nullptr;
    jfieldID f = env->GetFieldID(c, name, sig);
    if (!f) ok = false;
    return f;
  };
  auto method = [&](jclass c, const char *name, const char *sig) -> jmethodID {
    if (!ok || !c) return nullptr;
    jmethodID m = env->GetMethodID(c, name, sig);
    if (!m) ok = false;
    return m;
  };
  // The local reference is left to the JVM, which drops it when JNI_OnLoad returns.
  auto global = [&](jclass c) -> jclass {
    if (!ok || !c) return nullptr;
    jclass gc = static_cast<jclass>(env->NewGlobalRef(c));
    if (!gc) ok = false;
    return gc;
  };
  const char *I = "I", *A = "[I", *S = "[Ljava/lang/String;", *T = "Ljava/lang/String;";

  jclass hctc = cls("com/halvern/kvt1/HCTC");
  g.hctc_handle = field(hctc, "handle", "J");
  jclass hctm = cls("com/halvern/kvt1/HCTM");
  g.hctm_handle = field(hctm, "handle", "J");

  jclass r2 = cls("com/halvern/kvt1/CategoryResult2");
  // The values follow the order in which ids_t declares the members. A braced list is evaluated
  // from left to right, so the first missing field is the one reported.
  g.r2 = {field(r2, "count", I),
          field(r2, "category", A),
          field(r2, "category_secondary", A),
          field(r2, "category_security", A),
          field(r2, "flag", A),
          field(r2, "matched_index", A),
          field(r2, "matched_length", A),
          field(r2, "matched_url", S)};

  // Checks only that the class exists; no ids are kept, but without it the library does not load.
  cls("com/halvern/kvt1/CategoryResult3Rev2");

  jclass iab = cls("com/halvern/kvt1/IABCategoryResult3");
  g.iab3 = {field(iab, "size", I),
            field(iab, "count", I),
            field(iab, "iab_t1_category", A),
            field(iab, "iab_t2_category", A),
            field(iab, "level", A),
            field(iab, "flag", A),
            field(iab, "iab_t3_category", A),
            field(iab, "iab_t4_category", A),
            field(iab, "zol_content_rating", A),
            field(iab, "zol_non_standard", A),
            field(iab, "zol_illegal_content", A),
            field(iab, "zol_brand_safe", A)};

  jclass r3 = cls("com/halvern/kvt1/CategoryResult3WithIAB");
  g.r3iab = {field(r3, "size", I),
             field(r3, "count", I),
             field(r3, "category", A),
             field(r3, "iab_t1_category", A),
             field(r3, "iab_t2_category", A),
             field(r3, "reputation", A),
             field(r3, "level", A),
             field(r3, "flag", A),
             field(r3, "category_secondary", A),
             field(r3, "category_security", A),
             field(r3, "iab_t3_category", A),
             field(r3, "iab_t4_category", A),
             field(r3, "zol_content_rating", A),
             field(r3, "zol_non_standard", A),
             field(r3, "zol_illegal_content", A),
             field(r3, "zol_brand_safe", A)};

  jclass info = cls("com/halvern/kvt1/CategoryInfo");
  g.info = {field(info, "name", T), field(info, "description", T), field(info, "extra_info", T)};

  jclass cat = cls("com/halvern/kvt1/CategorizeResult");
  g.cat = {field(cat, "size", I),
           field(cat, "count", I),
           field(cat, "type", A),
           field(cat, "category", A),
           field(cat, "category_secondary", A),
           field(cat, "category_security", A),
           field(cat, "reputation", A),
           field(cat, "flag", A),
           field(cat, "age_rating", A),
           field(cat, "country_code_length", A),
           field(cat, "location_string_length", A),
           field(cat, "category_group_count", A),
           field(cat, "volume_index", A),
           field(cat, "country_code", S),
           field(cat, "location_string", S),
           field(cat, "category_group", "[[I")};

  g.array_list = global(cls("java/util/ArrayList"));
  g.array_list_init = method(g.array_list, "<init>", "()V");
  g.array_list_add = method(g.array_list, "add", "(Ljava/lang/Object;)Z");
  g.list_item = global(cls("com/halvern/kvt1/ListItem"));
  g.list_item_init = method(g.list_item, "<init>", "()V");
  g.list_item_columns = field(g.list_item, "columns", "Ljava/util/ArrayList;");
  g.list_result = global(cls("com/halvern/kvt1/ListResult"));
  g.list = {field(g.list_result, "size", I), field(g.list_result, "list_count", I),
            field(g.list_result, "column_count", I), field(g.list_result, "items", "Ljava/util/ArrayList;"),
            field(g.list_result, "handle", "J")};
  return ok;
}

// Also runs after a load that stopped half-way, so some of the classes may still be null.
// DeleteGlobalRef is allowed with an exception pending, and the nulling makes a second run
// harmless.
void drop_globals(JNIEnv *env) {
  for (jclass *c : {&g.array_list, &g.list_item, &g.list_result}) {
    if (*c) env->DeleteGlobalRef(*c);
    *c = nullptr;
  }
}

}  // namespace

extern "C" {

// Runs once when Java loads the library, before any native below can be called, so the natives use
// g without checking it. A class or field missing on the Java side thus shows up at load time and
// not in the middle of a check.
JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *vm, void *) {
  JNIEnv *env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void **>(&env), kJniVersion) != JNI_OK) return JNI_ERR;
  if (!load_ids(env)) {
    // The pending NoClassDefFoundError or NoSuchFieldError names what is missing.
    drop_globals(env);
    return JNI_ERR;
  }
  return kJniVersion;
}

JNIEXPORT void JNICALL JNI_OnUnload(JavaVM *vm, void *) {
  JNIEnv *env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void **>(&env), kJniVersion) != JNI_OK) return;
  drop_globals(env);
}

// ---- check session ----
JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1check_1begin(JNIEnv *env, jclass, jstring path, jint flags,
                                                                     jobject handle) {
  // In the exported names _1 stands for an underscore, so this function is the Java method
  // kvt1_check_begin. The JVM binds natives by these names: a method renamed in Java must be
  // renamed here as well.
  return begin(env, path, flags, handle, g.hctc_handle, kvt1_check_begin);
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1check_1end(JNIEnv *env, jclass, jobject handle, jint flags) {
  return end(env, handle, flags, g.hctc_handle, kvt1_check_end);
}

// Works on the running session: the cell and the handle field stay as they are, so the Java object
// remains usable whatever code comes back.
JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1check_1reload(JNIEnv *env, jclass, jobject handle, jint flags) {
  HCTE *cell = cell_of(env, handle, g.hctc_handle);
  if (!cell) return KVT1_ERR_BADHANDLE;
  return kvt1_check_reload(*cell, flags);
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1check_1url2(JNIEnv *env, jclass, jobject handle, jstring url,
                                                                    jint option, jobject result) {
  return check_url2(env, handle, url, option, result);
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1check_1iab3(JNIEnv *env, jclass, jobject handle, jstring url,
                                                                    jint option, jobject result) {
  return check_iab3(env, handle, url, option, result);
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1check_1url3_1with_1iab(JNIEnv *env, jclass, jobject handle,
                                                                               jstring, jint, jobject result) {
  // No C call behind it: the object is left as it is.
  jint rc;
  // The arguments are still checked, so a missing session or result raises the same exception as
  // in the other checks instead of being hidden behind KVT1_ERR_NOTIMPL.
  HCTE *cell = cell_with_result(env, handle, g.hctc_handle, result, "result object is null", &rc);
  if (!cell) return rc;
  return KVT1_ERR_NOTIMPL;
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1check_1dbversion(JNIEnv *env, jclass, jobject handle,
                                                                         jobjectArray version, jintArray size) {
  HCTE *cell = cell_of(env, handle, g.hctc_handle);
  if (!cell) return KVT1_ERR_BADHANDLE;
  if (!one_entry(env, size, "size")) return KVT1_ERR_INVALIDPARAMETER;
  // A null version array asks for the size alone: the library is called without a buffer and
  // size[0] receives its answer.
  if (!version) {
    int n = 0;
    int rc = kvt1_check_dbversion(*cell, nullptr, &n);
    if (rc == 0) env->SetIntArrayRegion(size, 0, 1, &n);
    return rc;
  }
  if (env->GetArrayLength(version) < 1) {
    illegal_argument(env, "version array is empty");
    return KVT1_ERR_INVALIDPARAMETER;
  }
  char text[kVersionBuffer];
  text[0] = '\0';
  // Goes in as the capacity of text; what the library leaves in it is handed to Java as size[0].
  int n = kVersionBuffer;
  int rc = kvt1_check_dbversion(*cell, text, &n);
  if (rc != 0) return rc;
  jstring s = new_string(env, text, sizeof text);
  // Without a string neither array is written, so version and size cannot end up describing
  // different answers.
  if (!s) return rc;
  env->SetObjectArrayElement(version, 0, s);
  env->DeleteLocalRef(s);
  env->SetIntArrayRegion(size, 0, 1, &n);
  return rc;
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1categorize(JNIEnv *env, jclass, jobject handle, jstring url,
                                                                   jint option1, jint option2, jobject result) {
  return categorize(env, handle, url, option1, option2, result);
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1categorize_1clear_1cachedb(JNIEnv *env, jclass, jobject handle,
                                                                                   jint option, jstring domain) {
  return clear_cache(env, handle, g.hctc_handle, option, domain, kvt1_categorize_clear_cachedb);
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1get_1info_1list(JNIEnv *env, jclass, jobject handle, jint kind,
                                                                        jintArray ids, jintArray count) {
  HCTE *cell = cell_of(env, handle, g.hctc_handle);
  if (!cell) return KVT1_ERR_BADHANDLE;
  if (!one_entry(env, count, "count")) return KVT1_ERR_INVALIDPARAMETER;
  // A null ids array asks for the count alone, so Java code can size its array before the real
  // call.
  if (!ids) {
    int n = 0;
    int rc = kvt1_get_info_list(*cell, kind, nullptr, &n);
    if (rc == 0) env->SetIntArrayRegion(count, 0, 1, &n);
    return rc;
  }
  std::vector<int> buffer(kIdBuffer);
  int n = kIdBuffer;
  int rc = kvt1_get_info_list(*cell, kind, buffer.data(), &n);
  if (rc != 0) return rc;
  // The count is clamped before it serves as a length, so set_ints cannot read beyond the buffer.
  n = clamp_items(n, kIdBuffer);
  // With 50 entries for a list of 80 the exception names both numbers, and neither ids nor count
  // is changed; no shortened list is delivered.
  if (env->GetArrayLength(ids) < n) {
    illegal_argument(env, "ids array has " + std::to_string(env->GetArrayLength(ids)) + " entries, the list has " +
                              std::to_string(n));
    return rc;
  }
  set_ints(env, ids, n, buffer.data());
  env->SetIntArrayRegion(count, 0, 1, &n);
  return rc;
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1get_1info_1detail(JNIEnv *env, jclass, jobject handle,
                                                                          jint kind, jint id, jobject info) {
  jint rc;
  HCTE *cell = cell_with_result(env, handle, g.hctc_handle, info, "CategoryInfo is null", &rc);
  if (!cell) return rc;
  category_info_s r;
  memset(&r, 0, sizeof r);
  rc = kvt1_get_info_detail(*cell, kind, id, &r);
  if (rc != 0) return rc;
  // Pairs each Java field with its record text and the size of that text, which new_string needs
  // as its limit.
  const struct {
    jfieldID field;
    const char *text;
    size_t max;
  } texts[] = {{g.info.name, r.name, sizeof r.name},
               {g.info.description, r.description, sizeof r.description},
               {g.info.extra_info, r.extra_info, sizeof r.extra_info}};
  // The three strings are made before any is stored, so running out of memory leaves the
  // CategoryInfo object unchanged.
  jstring made[3] = {};
  for (int i = 0; i < 3; ++i) {
    made[i] = new_string(env, texts[i].text, texts[i].max);
    if (!made[i]) return rc;
  }
  for (int i = 0; i < 3; ++i) {
    env->SetObjectField(info, texts[i].field, made[i]);
    env->DeleteLocalRef(made[i]);
  }
  return rc;
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1check_1list_1cat_1versionset(JNIEnv *env, jclass,
                                                                                     jobject handle, jint flags,
                                                                                     jobject list) {
  // The second function must be the release that belongs to the first: list_call uses it when the
  // Java copy cannot be built.
  return list_call(env, handle, g.hctc_handle, flags, list, kvt1_check_list_cat_versionset,
                   kvt1_check_free_list_cat_versionset);
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1check_1free_1list_1cat_1versionset(JNIEnv *env, jclass,
                                                                                           jobject handle,
                                                                                           jobject list) {
  return free_call(env, handle, g.hctc_handle, list, kvt1_check_free_list_cat_versionset);
}

// ---- database-management session ----
JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1dbmng_1begin(JNIEnv *env, jclass, jstring path, jint flags,
                                                                     jobject handle) {
  // Management sessions live in HCTM objects and use hctm_handle. A field id is valid only for the
  // class it was taken from, so each native must pair the id with the type of its handle argument.
  return begin(env, path, flags, handle, g.hctm_handle, kvt1_dbmng_begin);
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1dbmng_1end(JNIEnv *env, jclass, jobject handle, jint flags) {
  return end(env, handle, flags, g.hctm_handle, kvt1_dbmng_end);
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1dbmng_1download(JNIEnv *env, jclass, jobject handle,
                                                                        jint option) {
  return simple_dbmng(env, handle, option, kvt1_dbmng_download);
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1dbmng_1update(JNIEnv *env, jclass, jobject handle,
                                                                      jint option) {
  return simple_dbmng(env, handle, option, kvt1_dbmng_update);
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1dbmng_1clear_1cachedb(JNIEnv *env, jclass, jobject handle,
                                                                              jint option, jstring domain) {
  return clear_cache(env, handle, g.hctm_handle, option, domain, kvt1_dbmng_clear_cachedb);
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1dbmng_1open_1usrdb(JNIEnv *env, jclass, jobject handle,
                                                                           jint flags) {
  return simple_dbmng(env, handle, flags, kvt1_dbmng_open_usrdb);
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1dbmng_1close_1usrdb(JNIEnv *env, jclass, jobject handle,
                                                                            jint flags) {
  return simple_dbmng(env, handle, flags, kvt1_dbmng_close_usrdb);
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1dbmng_1add_1usrdb(JNIEnv *env, jclass, jobject handle,
                                                                          jint category, jint group, jstring url,
                                                                          jint kind) {
  HCTE *cell = cell_of(env, handle, g.hctm_handle);
  if (!cell) return KVT1_ERR_BADHANDLE;
  return with_utf8(env, url, [&](const char *u) {
    // The cast only meets the parameter type of the C call. The characters belong to the JVM and
    // must not be written to.
    return kvt1_dbmng_add_usrdb(*cell, category, group, const_cast<char *>(u), kind);
  });
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1dbmng_1extra_1download(JNIEnv *env, jclass, jobject handle,
                                                                               jint flags) {
  return simple_dbmng(env, handle, flags, kvt1_dbmng_extra_download);
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1dbmng_1keyword_1download(JNIEnv *env, jclass, jobject handle,
                                                                                 jint flags) {
  return simple_dbmng(env, handle, flags, kvt1_dbmng_keyword_download);
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1dbmng_1open_1usrcategory(JNIEnv *env, jclass, jobject handle,
                                                                                 jint flags) {
  return simple_dbmng(env, handle, flags, kvt1_dbmng_open_usrcategory);
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1dbmng_1close_1usrcategory(JNIEnv *env, jclass, jobject handle,
                                                                                  jint flags) {
  return simple_dbmng(env, handle, flags, kvt1_dbmng_close_usrcategory);
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1dbmng_1add_1usrcategory(
    JNIEnv *env, jclass, jobject handle, jint flags, jstring file_type, jstring category_id, jstring category_name,
    jstring description, jstring extra_info) {
  HCTE *cell = cell_of(env, handle, g.hctm_handle);
  if (!cell) return KVT1_ERR_BADHANDLE;
  // The five texts are released when the function returns, after the library call has finished. A
  // null String is passed on as a null pointer and does not count as a failure.
  utf8 t(env, file_type), i(env, category_id), n(env, category_name), d(env, description), e(env, extra_info);
  if (t.failed() || i.failed() || n.failed() || d.failed() || e.failed()) return KVT1_ERR_NOTENOUGHMEMORY;
  return kvt1_dbmng_add_usrcategory(*cell, flags, t.get(), i.get(), n.get(), d.get(), e.get());
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1dbmng_1del_1old_1mmap(JNIEnv *env, jclass, jobject handle,
                                                                              jint flags, jobject list) {
  return list_call(env, handle, g.hctm_handle, flags, list, kvt1_dbmng_del_old_mmap, kvt1_dbmng_free_del_old_mmap);
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1dbmng_1free_1del_1old_1mmap(JNIEnv *env, jclass, jobject handle,
                                                                                    jobject list) {
  return free_call(env, handle, g.hctm_handle, list, kvt1_dbmng_free_del_old_mmap);
}

// ---- calls without a session ----
JNIEXPORT jstring JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1error_1string(JNIEnv *env, jclass, jint code) {
  const char *name = kvt1_error_string(code);
  // Uses NewStringUTF directly, so the names from kvt1_error_string must be valid modified UTF-8,
  // as plain ASCII is. A code without a name gives an empty string, not null.
  return env->NewStringUTF(name ? name : "");
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1init(JNIEnv *env, jclass, jstring arg1, jstring arg2) {
  // Both texts last until kvt1_init has returned; either may be null.
  utf8 a(env, arg1), b(env, arg2);
  if (a.failed() || b.failed()) return KVT1_ERR_NOTENOUGHMEMORY;
  return kvt1_init(a.get(), b.get());
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1fini(JNIEnv *, jclass) { return kvt1_fini(); }

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1trace_1log_1rotate(JNIEnv *, jclass) {
  return kvt1_trace_log_rotate();
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1trace_1log_1set_1level(JNIEnv *, jclass, jint level) {
  return kvt1_trace_log_set_level(level);
}

JNIEXPORT jint JNICALL Java_com_halvern_kvt1_Kvt1_kvt1_1reserve_1cat_1versionset(JNIEnv *env, jclass,
                                                                                 jstring versionset) {
  // The library function itself serves as the callable, since it takes the one text and returns
  // the code.
  return with_utf8(env, versionset, kvt1_reserve_cat_versionset);
}

}  // extern "C"
