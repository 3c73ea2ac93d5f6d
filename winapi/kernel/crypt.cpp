// The CryptoAPI shape over OpenSSL: verify-only contexts and MD5 hashes.
#include "winapi/wincrypt.h"

#include <openssl/evp.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace {

const DWORD MD5_SIZE = 16;

// Wraps one OpenSSL MD5 context. update() feeds data until value() is first called. value()
// finalises the digest and caches it, after which updates are refused. Handles share it through
// shared_ptr, so a call in progress keeps it alive even if the handle is destroyed meanwhile.
class Md5Hash {
public:
    Md5Hash() : context_(EVP_MD_CTX_new()) {
        // ok_ is false when the context could not be allocated or initialised. CryptCreateHash
        // checks it before handing out a handle.
        ok_ = context_ && EVP_DigestInit_ex(context_, EVP_md5(), nullptr) == 1;
    }
    ~Md5Hash() { EVP_MD_CTX_free(context_); }
    Md5Hash(const Md5Hash&) = delete;
    Md5Hash& operator=(const Md5Hash&) = delete;

    bool ok() const { return ok_; }

    // Windows refuses more data once the value has been read.
    BOOL update(const BYTE* data, DWORD length) {
        // Serialises updates and finalisation when several threads use the same hash handle.
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) {
            SetLastError((DWORD)NTE_BAD_HASH_STATE);
            return FALSE;
        }
        // A zero-length update makes no OpenSSL call and succeeds, so a null data pointer with
        // length 0 is fine here.
        if (length > 0 && EVP_DigestUpdate(context_, data, length) != 1) {
            SetLastError((DWORD)NTE_BAD_HASH);
            return FALSE;
        }
        return TRUE;
    }

    bool value(BYTE* out) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first call finalises. Later calls copy the same 16 cached bytes, so reading the
        // value twice gives identical results.
        if (!finished_) {
            unsigned int size = 0;
            if (EVP_DigestFinal_ex(context_, digest_, &size) != 1 || size != MD5_SIZE) {
                return false;
            }
            finished_ = true;
        }
        memcpy(out, digest_, MD5_SIZE);
        return true;
    }

private:
    EVP_MD_CTX* context_;
    bool ok_ = false;
    std::mutex mutex_;
    bool finished_ = false;  // guarded by mutex_
    BYTE digest_[MD5_SIZE] = {};
};

// Handles are numbers from one counter, so a stale or made-up handle is refused rather than followed.
std::mutex table_mutex;
// Providers and hashes draw from this one counter. Each successful acquire or create takes the
// next number, so a provider handle is never found in hashes and a hash handle never in providers.
ULONG_PTR next_handle = 0x10000;                       // guarded by table_mutex
std::set<ULONG_PTR> providers;                         // guarded by table_mutex
std::map<ULONG_PTR, std::shared_ptr<Md5Hash>> hashes;  // guarded by table_mutex

// Copies the shared_ptr under the table lock, so the caller can use the hash after the lock is
// released. Returns null for a handle that is unknown or destroyed.
std::shared_ptr<Md5Hash> find_hash(HCRYPTHASH hash) {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto it = hashes.find(hash);
    return it == hashes.end() ? nullptr : it->second;
}

// With null data, only the size 4 is reported. With a buffer under 4 bytes, *length is set to 4
// and the call fails with ERROR_MORE_DATA, so the caller can retry with enough room.
BOOL store_dword(DWORD value, BYTE* data, DWORD* length) {
    if (data && *length < sizeof(DWORD)) {
        *length = sizeof(DWORD);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    if (data) {
        memcpy(data, &value, sizeof(value));
    }
    *length = sizeof(DWORD);
    return TRUE;
}

}  // namespace

BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName,
                                 DWORD providerType, DWORD flags) {
    if (!provider) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (providerType != PROV_RSA_FULL) {
        SetLastError((DWORD)NTE_BAD_PROV_TYPE);
        return FALSE;
    }
    // There are no key containers: only the verify-only context exists.
    if (flags != CRYPT_VERIFYCONTEXT) {
        SetLastError((DWORD)NTE_BAD_KEYSET);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(table_mutex);
    // The number is taken and recorded under the same lock, so two threads never get the same
    // handle.
    ULONG_PTR handle = next_handle++;
    providers.insert(handle);
    *provider = handle;
    return TRUE;
}

BOOL WINAPI CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
    std::lock_guard<std::mutex> lock(table_mutex);
    if (flags != 0) {
        SetLastError((DWORD)NTE_BAD_FLAGS);
        return FALSE;
    }
    // erase() returns 0 for a handle that is unknown or already released. Releasing a provider
    // leaves the hashes created through it in the table.
    if (providers.erase(provider) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags,
                            HCRYPTHASH* hash) {
    if (!hash) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (algorithm != CALG_MD5) {
        SetLastError((DWORD)NTE_BAD_ALGID);
        return FALSE;
    }
    if (key != 0 || flags != 0) {
        SetLastError((DWORD)NTE_BAD_FLAGS);
        return FALSE;
    }
    // The hash is built before table_mutex is taken, so the OpenSSL allocation happens outside the
    // lock. The provider is checked afterwards, under it.
    auto created = std::make_shared<Md5Hash>();
    if (!created->ok()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(table_mutex);
    if (providers.count(provider) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONG_PTR handle = next_handle++;
    hashes[handle] = created;
    *hash = handle;
    return TRUE;
}

BOOL WINAPI CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags) {
    std::shared_ptr<Md5Hash> found = find_hash(hash);
    // Null data is accepted only with length 0.
    if (!found || (!data && length > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (flags != 0) {
        SetLastError((DWORD)NTE_BAD_FLAGS);
        return FALSE;
    }
    return found->update(data, length);
}

BOOL WINAPI CryptGetHashParam(HCRYPTHASH hash, DWORD parameter, BYTE* data, DWORD* length, DWORD flags) {
    std::shared_ptr<Md5Hash> found = find_hash(hash);
    if (!found || !length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (flags != 0) {
        SetLastError((DWORD)NTE_BAD_FLAGS);
        return FALSE;
    }
    switch (parameter) {
        case HP_ALGID:
            return store_dword(CALG_MD5, data, length);
        case HP_HASHSIZE:
            return store_dword(MD5_SIZE, data, length);
        case HP_HASHVAL:
            // A buffer under 16 bytes gets *length = 16 and fails. With null data only the size is
            // reported, and the hash is not finalised.
            if (data && *length < MD5_SIZE) {
                *length = MD5_SIZE;
                SetLastError(ERROR_MORE_DATA);
                return FALSE;
            }
            *length = MD5_SIZE;
            // value() finalises the hash, so after a successful read CryptHashData on this handle
            // fails with NTE_BAD_HASH_STATE.
            if (data && !found->value(data)) {
                SetLastError((DWORD)NTE_BAD_HASH);
                return FALSE;
            }
            return TRUE;
        default:
            SetLastError((DWORD)NTE_BAD_TYPE);
            return FALSE;
    }
}

BOOL WINAPI CryptDestroyHash(HCRYPTHASH hash) {
    std::lock_guard<std::mutex> lock(table_mutex);
    // Removes only the table's reference. A CryptHashData or CryptGetHashParam already holding the
    // hash finishes with it.
    if (hashes.erase(hash) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}
