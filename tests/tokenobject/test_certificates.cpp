// Certificate attributes against OpenSSL, registration in the user's store and the
// certificate cache file.
#include "CertFixture.h"

#include <cstring>
#include <fstream>

#include "cspp11/TSUtility/Certificate/CertCache.h"
#include "cspp11/TSUtility/Certificate/Certificate.h"
#include "platform/PlatCertStore.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tokobj {
namespace {

// The cache calls take this as the token serial and CacheFile spells it into the file name, so
// both sides must use the same string.
const char kSerial[] = "5453565400000001";

// Builds the expected path by hand instead of asking GetCertCacheFileName, so a change in the
// naming shows up here as a failed size check.
std::string CacheFile(const std::string& strDir) { return strDir + "/TSRN7E3C86A3-" + kSerial + ".certc"; }

// A file that is missing or can't be read gives the largest uintmax_t, which the tests use to mean
// "deleted". An empty file gives 0, so the two cases stay apart.
uintmax_t FileSize(const std::string& p)
{
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(p, ec);
    return ec ? static_cast<uintmax_t>(-1) : n;
}

// Replaces whatever the file held, and an empty vector leaves a file of 0 bytes. The stream closes
// on return, so a FileSize straight after sees the full length.
void WriteBytes(const std::string& p, const std::vector<uint8_t>& v)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
}

// Lays a certificate out as the cache file holds it: the DER first, then zeros up to
// CERT_CACHE_RECORD_LEN. The DER must fit in one record, because the copy takes its whole length.
std::vector<uint8_t> Record(const Der& der)
{
    std::vector<uint8_t> r(CERT_CACHE_RECORD_LEN, 0);
    std::memcpy(r.data(), der.data(), der.size());
    return r;
}

TEST_F(CertTest, AttributesAgainstOpenSSL)
{
    SCertSpec spec;
    // The two escaped bytes are one letter, so this name has 11 letters but 12 bytes. The lengths
    // checked below count bytes.
    spec.strSubjectCN = "Zh\xC4\x81ng Token";  // UTF-8
    const Der der = MakeCert(spec);
    // d2i_X509 moves the pointer it is given past the parsed data, so it gets a copy.
    const unsigned char* q = der.data();
    X509* x = d2i_X509(nullptr, &q, static_cast<long>(der.size()));
    ASSERT_NE(x, nullptr);
    ICertificate* c = ICertificate::CreateICertificate(CERT_TYPE_USER, der.data(), static_cast<u32>(der.size()));
    ASSERT_NE(c, nullptr);
    u8 buf[512];
    // On the way in n is the room in buf, on the way out the bytes used. It has to be set again
    // before each call, or the next attribute would be offered only the length of the last one.
    u32 n = sizeof(buf);
    ASSERT_EQ(c->GetAttribute(CERT_ATTR_SUBJECT, buf, &n, 1), TSR_OK);
    // The text length counts the closing zero: 12 bytes of name give n = 13.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), spec.strSubjectCN + std::string(1, '\0'));
    n = sizeof(buf);
    ASSERT_EQ(c->GetAttribute(CERT_ATTR_ISSUER, buf, &n, 1), TSR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), "Token CA");
    // Not as text: the encoded name.
    n = sizeof(buf);
    ASSERT_EQ(c->GetAttribute(CERT_ATTR_SUBJECT, buf, &n, 0), TSR_OK);
    unsigned char* pEnc = nullptr;
    // With a null pEnc OpenSSL allocates the buffer itself, hence the OPENSSL_free after the
    // comparison.
    const int nEnc = i2d_X509_NAME(X509_get_subject_name(x), &pEnc);
    EXPECT_EQ(Der(buf, buf + n), Der(pEnc, pEnc + nEnc));
    OPENSSL_free(pEnc);
    n = sizeof(buf);
    ASSERT_EQ(c->GetAttribute(CERT_ATTR_SERIAL, buf, &n, 0), TSR_OK);
    // The serial comes back as a complete DER INTEGER and not as the bare number: tag 02, length
    // 02, value 01 A3, which is 419.
    EXPECT_EQ(Der(buf, buf + n), (Der{0x02, 0x02, 0x01, 0xA3}));
    u32 v = 0;
    n = sizeof(v);
    ASSERT_EQ(c->GetAttribute(CERT_ATTR_VERSION, reinterpret_cast<u8*>(&v), &n, 0), TSR_OK);
    // X.509 counts versions from zero, so 2 stands for a version 3 certificate.
    EXPECT_EQ(v, 2u);
    n = sizeof(buf);
    ASSERT_EQ(c->GetAttribute(CERT_ATTR_PUBLIC_KEY, buf, &n, 0), TSR_OK);
    // OpenSSL keeps the bit string without its leading count of unused bits, so the attribute must
    // leave that byte out too.
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
    EXPECT_EQ(Der(buf, buf + n),
              Der(ASN1_STRING_get0_data(bits), ASN1_STRING_get0_data(bits) + ASN1_STRING_length(bits)));
    n = sizeof(buf);
    ASSERT_EQ(c->GetAttribute(CERT_ATTR_KEY_USAGE, buf, &n, 0), TSR_OK);
    // Key usage bits count from the top of the byte: 0x80 is digitalSignature and 0x40
    // nonRepudiation, together 0xC0.
    EXPECT_EQ(buf[0], 0xC0);
    n = sizeof(buf);
    ASSERT_EQ(c->GetAttribute(CERT_ATTR_SUBJECT_KEY_ID, buf, &n, 0), TSR_OK);
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
    ASSERT_NE(ski, nullptr);
    // The key id is returned with its length in front: buf[0] holds the length and the id follows,
    // so n is one more than the id's own length.
    EXPECT_EQ(buf[0], ASN1_STRING_length(ski));
    EXPECT_EQ(Der(buf + 1, buf + n), Der(ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + buf[0]));
    // notBefore as a FILETIME against OpenSSL's own difference from the epoch.
    n = sizeof(buf);
    ASSERT_EQ(c->GetAttribute(CERT_ATTR_NOT_BEFORE, buf, &n, 0), TSR_OK);
    ASSERT_EQ(n, 8u);
    uint64_t ft = 0;
    std::memcpy(&ft, buf, 8);
    int days = 0, secs = 0;
    ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0);
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, epoch, X509_get0_notBefore(x)), 1);
    ASN1_TIME_free(epoch);
    // A FILETIME counts steps of 100 ns from 1601, and 11644473600 is the number of seconds from
    // there to 1970. One day after the 1970 epoch would be (86400 + 11644473600) * 10000000 =
    // 116445600000000000.
    EXPECT_EQ(ft, (static_cast<uint64_t>(days) * 86400 + static_cast<uint64_t>(secs) + 11644473600ULL) * 10000000ULL);
    // The caller's room: too small is refused with the needed length.
    n = 3;
    EXPECT_EQ(c->GetAttribute(CERT_ATTR_SUBJECT, buf, &n, 1), TSR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, spec.strSubjectCN.size() + 1);
    n = sizeof(buf);
    // Attribute 77 answers TSR_OK with length 0, so a caller has to look at n as well as the
    // return code to know whether there is a value.
    EXPECT_EQ(c->GetAttribute(77, buf, &n, 0), TSR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(static_cast<CCertificate*>(c)->IsSelfSigned(), 0u);
    c->Release();
    X509_free(x);

    SCertSpec noSki;
    noSki.bSki = false;
    const Der der2 = MakeCert(noSki);
    n = sizeof(buf);
    // A well-formed certificate without the extension answers TSR_DATA_ERROR, while bytes that are
    // no certificate answer TSR_CERT_DATA below.
    EXPECT_EQ(ReadCertAttribute(der2.data(), der2.size(), CERT_ATTR_SUBJECT_KEY_ID, buf, &n, 0), TSR_DATA_ERROR);
    // The header announces 0x0010 = 16 bytes of content, but only one follows.
    const Der junk = {0x30, 0x82, 0x00, 0x10, 0x01};
    n = sizeof(buf);
    EXPECT_EQ(ReadCertAttribute(junk.data(), junk.size(), CERT_ATTR_SUBJECT, buf, &n, 1), TSR_CERT_DATA);
}

TEST_F(CertTest, RegistrationAndRemovalInTheStore)
{
    SCertSpec spec;
    spec.strSubjectCN = "Registration Test " + testsupport::IpcPrefix();
    spec.szKeyUsage = "keyEncipherment";
    const Der der = MakeCert(spec);
    CCertificate c(CERT_TYPE_USER, der.data(), static_cast<u32>(der.size()));
    // Makes sure no earlier run left this certificate in the store, since the checks after
    // Register would then prove nothing.
    EXPECT_NE(c.IsRegistered(), TSR_OK);
    // Key spec 0 leaves the choice to the certificate's key usage.
    ASSERT_EQ(c.Register(CERT_PROVIDER_NAME, "\\\\@1\\container-1", 0), TSR_OK);
    EXPECT_EQ(c.IsRegistered(), TSR_OK);
    std::string strId;
    ASSERT_EQ(CertKeyId(der.data(), der.size(), &strId), TSR_OK);
    Der stored;
    plat::CertProvInfo info;
    // Reads through the platform layer and not through CCertificate, so the test sees what the
    // store really holds. The lookup needs both the DER and the key id.
    ASSERT_EQ(plat::CertStoreRead("MY", der.data(), der.size(), strId, &stored, &info), plat::Err::Ok);
    EXPECT_EQ(stored, der);
    EXPECT_EQ(info.strContainer, "\\\\@1\\container-1");
    EXPECT_EQ(info.strProvider, CERT_PROVIDER_NAME);
    EXPECT_EQ(info.nKeySpec, 1u) << "key encipherment only: the exchange key";
    EXPECT_EQ(info.nProvType, 1u);
    // Registered again (the key moved to another container): the certificate stays, with
    // the new provider information.
    ASSERT_EQ(c.Register(CERT_PROVIDER_NAME, "\\\\@2\\container-2", 3), TSR_OK);
    ASSERT_EQ(plat::CertStoreRead("MY", der.data(), der.size(), strId, &stored, &info), plat::Err::Ok);
    EXPECT_EQ(stored, der);
    EXPECT_EQ(info.strContainer, "\\\\@2\\container-2");
    // Here 3 was passed, and it gives the signature key although the usage is still key
    // encipherment. The usage decides for 0, not for 3.
    EXPECT_EQ(info.nKeySpec, 2u);
    ASSERT_EQ(c.UnRegister(), TSR_OK);
    EXPECT_NE(c.IsRegistered(), TSR_OK);

    // A CA certificate that is not self-signed goes to "CA".
    SCertSpec ca;
    ca.strSubjectCN = "Intermediate " + testsupport::IpcPrefix();
    ca.bCa = true;
    ca.szKeyUsage = "keyCertSign";
    const Der derCa = MakeCert(ca);
    CCertificate cc(CERT_TYPE_CA, derCa.data(), static_cast<u32>(derCa.size()));
    ASSERT_EQ(cc.Register(CERT_PROVIDER_NAME, "\\\\@1\\c2", 3), TSR_OK);
    ASSERT_EQ(CertKeyId(derCa.data(), derCa.size(), &strId), TSR_OK);
    EXPECT_EQ(plat::CertStoreFind("CA", derCa.data(), derCa.size(), strId), plat::Err::Ok);
    ASSERT_EQ(plat::CertStoreRead("CA", derCa.data(), derCa.size(), strId, &stored, &info), plat::Err::Ok);
    EXPECT_EQ(info.nKeySpec, 2u) << "key spec 3: the signature key";
    ASSERT_EQ(cc.UnRegister(), TSR_OK);
    EXPECT_EQ(plat::CertStoreFind("CA", derCa.data(), derCa.size(), strId), plat::Err::NotFound);
    // An object made without certificate bytes can be constructed, and the refusal comes only when
    // it is used.
    EXPECT_EQ(CCertificate(CERT_TYPE_USER, nullptr, 0).Register(CERT_PROVIDER_NAME, "x", 1), TSR_INVALID_PARAM);
}

// The certificate dialog: the system's on Windows; Linux has none and says so.
TEST_F(CertTest, ViewShowsTheSystemDialogWhereThereIsOne)
{
    const Der der = MakeCert(SCertSpec());
    CCertificate c(CERT_TYPE_USER, der.data(), static_cast<u32>(der.size()));
    int nParent = 0;
    // The null checks come before the question of platform support: Linux also answers
    // TSR_INVALID_PARAM here, not TSR_NOT_SUPPORTED.
    EXPECT_EQ(c.View(nullptr), TSR_INVALID_PARAM);
    EXPECT_EQ(CCertificate(CERT_TYPE_USER, nullptr, 0).View(&nParent), TSR_INVALID_PARAM);
#if defined(_WIN32)
    // A DER the system cannot parse answers the system's error, and no dialog is shown.
    const Der cut(der.begin(), der.begin() + 40);
    const TSRV rv = CCertificate(CERT_TYPE_USER, cut.data(), static_cast<u32>(cut.size())).View(&nParent);
    EXPECT_NE(rv, TSR_OK);
    // Ruling this code out as well shows that the error came from an attempt to open the
    // certificate and not from a missing dialog.
    EXPECT_NE(rv, TSR_NOT_SUPPORTED);
#else
    EXPECT_EQ(c.View(&nParent), TSR_NOT_SUPPORTED);
#endif
}

// The cache file by the size it had before an append.
TEST_F(CertTest, CacheFileSizes)
{
    SCertSpec spec;
    const Der der = MakeCert(spec);
    ASSERT_EQ(AppendCertCacheRecord(kSerial, der.data(), static_cast<u32>(der.size())), TSR_OK);
    const std::string strFile = CacheFile(m_strCache);
    EXPECT_EQ(FileSize(strFile), 2048u) << "a fresh file";
    EXPECT_EQ(AppendCertCacheRecord(kSerial, der.data(), static_cast<u32>(der.size())), TSR_OK);
    EXPECT_EQ(FileSize(strFile), 2048u) << "a DER already there is not appended again";
    // Another serial number makes another DER, so this one is no duplicate and takes a second
    // record: 2 * 2048 = 4096.
    spec.nSerial = 2;
    const Der der2 = MakeCert(spec);
    ASSERT_EQ(AppendCertCacheRecord(kSerial, der2.data(), static_cast<u32>(der2.size())), TSR_OK);
    EXPECT_EQ(FileSize(strFile), 4096u);

    // Each row gives the file size before the append, the answer, and the size afterwards, where
    // -1 means no file. With records of 2048 bytes, 3000 is one record and 952 bytes over, 204800
    // is exactly 100 records and 206848 is 101.
    struct {
        size_t nSize;
        TSRV rv;
        uintmax_t nAfter;
    } rows[] = {
        {3000, TSR_FAIL, static_cast<uintmax_t>(-1)},    // not whole records: deleted
        {204800, TSR_FILE_FULL, 204800},                 // full: refused, kept
        {206848, TSR_FAIL, static_cast<uintmax_t>(-1)},  // over full: deleted
        {0, TSR_OK, 2048},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.nSize);
        // Writes the file anew for each row, because the row before may have had it deleted.
        WriteBytes(strFile, std::vector<uint8_t>(r.nSize, 0));
        EXPECT_EQ(AppendCertCacheRecord(kSerial, der.data(), static_cast<u32>(der.size())), r.rv);
        EXPECT_EQ(FileSize(strFile), r.nAfter);
    }
    // Records whose header claims more than a record are passed over by the walk.
    std::vector<uint8_t> all = Record(der);
    std::vector<uint8_t> bad(CERT_CACHE_RECORD_LEN, 0);
    // The header claims 0x0800 = 2048 bytes of content. With its own 4 bytes that makes 2052, more
    // than a record can hold.
    bad[0] = 0x30;
    bad[1] = 0x82;
    bad[2] = 0x08;
    bad[3] = 0x00;
    all.insert(all.end(), bad.begin(), bad.end());
    u32 nSeen = 0;
    // The walk returns how many records it handed on. The length it passes is that of the DER
    // without the zero padding, which is why nSeen equals der.size().
    EXPECT_EQ(WalkCertCacheRecords(all.data(), all.size(), [&](const u8*, u32 n, u32) { nSeen = n; }), 1u);
    EXPECT_EQ(nSeen, der.size());
    EXPECT_EQ(GetCertCacheFileName(&m_strCache, "../etc"), TSR_INVALID_PARAM) << "serials are hexadecimal";
}

TEST_F(CertTest, ClearCacheRemovesFromTheStore)
{
    SCertSpec spec;
    spec.strSubjectCN = "Cache Clear " + testsupport::IpcPrefix();
    const Der der = MakeCert(spec);
    CCertificate c(CERT_TYPE_USER, der.data(), static_cast<u32>(der.size()));
    ASSERT_EQ(c.Register(CERT_PROVIDER_NAME, "\\\\@1\\k", 1), TSR_OK);
    const char* szName = kSerial;
    // Adding to the cache file leaves the registration alone. Both must be in place before the
    // clear, which finds the certificates to unregister through the file.
    ASSERT_EQ(c.AddToCache(&szName), TSR_OK);
    EXPECT_EQ(c.IsRegistered(), TSR_OK);
    ASSERT_EQ(ClearCertCache(kSerial), TSR_OK);
    EXPECT_NE(c.IsRegistered(), TSR_OK);
    EXPECT_EQ(FileSize(CacheFile(m_strCache)), static_cast<uintmax_t>(-1));
    // A file of 3000 bytes is deleted with a failure and no store change.
    WriteBytes(CacheFile(m_strCache), std::vector<uint8_t>(3000, 0));
    // An odd size is a failure, yet the file still goes, so the next append can start afresh.
    EXPECT_EQ(ClearCertCache(kSerial), TSR_FAIL);
    EXPECT_EQ(FileSize(CacheFile(m_strCache)), static_cast<uintmax_t>(-1));
    EXPECT_EQ(ClearCertCache(""), TSR_INVALID_PARAM);
}

#if !defined(_WIN32)
// A store that cannot be locked or written is a store failure, not a bad certificate.
TEST_F(CertTest, StoreFailuresAreNoCertificateFaults)
{
    const Der der = MakeCert(SCertSpec());
    CCertificate c(CERT_TYPE_USER, der.data(), static_cast<u32>(der.size()));
    // One round of Register and UnRegister creates the store folder and its lock file, which the
    // unlink below needs to find.
    ASSERT_EQ(c.Register(CERT_PROVIDER_NAME, "\\\\@1\\k", 1), TSR_OK);
    ASSERT_EQ(c.UnRegister(), TSR_OK);
    const std::string strLock = m_tmp.Path() + "/store/MY/.lock";
    ASSERT_EQ(unlink(strLock.c_str()), 0);
    ASSERT_EQ(symlink((m_tmp.Path() + "/elsewhere").c_str(), strLock.c_str()), 0);
    EXPECT_EQ(c.Register(CERT_PROVIDER_NAME, "\\\\@1\\k", 1), TSR_FAIL) << "the lock";
    ASSERT_EQ(unlink(strLock.c_str()), 0);
    // A certificate file that is not a regular file is not replaced.
    std::string strId;
    ASSERT_EQ(CertKeyId(der.data(), der.size(), &strId), TSR_OK);
    const std::string strCert = m_tmp.Path() + "/store/MY/" + strId + ".cert";
    // A folder under the certificate's name stands in the way of the file. That the rmdir succeeds
    // afterwards shows the folder was neither replaced nor filled.
    ASSERT_EQ(mkdir(strCert.c_str(), 0700), 0);
    EXPECT_EQ(c.Register(CERT_PROVIDER_NAME, "\\\\@1\\k", 1), TSR_FAIL);
    ASSERT_EQ(rmdir(strCert.c_str()), 0);
    // With the obstacle gone the same object registers again, so the failed attempts left no lock
    // or half-written state behind.
    EXPECT_EQ(c.Register(CERT_PROVIDER_NAME, "\\\\@1\\k", 1), TSR_OK);
}

TEST_F(CertTest, UnsafeFoldersAndFilesAreRefused)
{
    const Der der = MakeCert(SCertSpec());
    const u32 n = static_cast<u32>(der.size());
    // The folder as a symbolic link.
    const std::string strReal = m_tmp.Path() + "/real";
    ASSERT_EQ(mkdir(strReal.c_str(), 0700), 0);
    // This works only while the cache folder does not exist yet, so no append may come before it
    // in this test.
    ASSERT_EQ(symlink(strReal.c_str(), m_strCache.c_str()), 0);
    EXPECT_EQ(AppendCertCacheRecord(kSerial, der.data(), n), TSR_FAIL);
    ASSERT_EQ(unlink(m_strCache.c_str()), 0);
    // Group or other bits.
    ASSERT_EQ(mkdir(m_strCache.c_str(), 0700), 0);
    // Set by chmod because the mode given to mkdir is cut by the umask. 0750 adds only group read
    // and search, and that is enough for a refusal.
    ASSERT_EQ(chmod(m_strCache.c_str(), 0750), 0);
    EXPECT_EQ(AppendCertCacheRecord(kSerial, der.data(), n), TSR_FAIL);
    // Each case undoes its change, so that the next refusal has a single possible cause.
    ASSERT_EQ(chmod(m_strCache.c_str(), 0700), 0);
    // The file as a symbolic link to somewhere else.
    const std::string strTarget = m_tmp.Path() + "/target";
    WriteBytes(strTarget, {});
    ASSERT_EQ(symlink(strTarget.c_str(), CacheFile(m_strCache).c_str()), 0);
    EXPECT_EQ(AppendCertCacheRecord(kSerial, der.data(), n), TSR_FAIL);
    EXPECT_EQ(FileSize(strTarget), 0u) << "nothing written through the link";
    ASSERT_EQ(unlink(CacheFile(m_strCache).c_str()), 0);
    // A file or folder of another user (only root can make one).
    if (geteuid() == 0) {
        // Mode 0600 leaves the owner as the only thing wrong with the file. Root could write to it
        // regardless, so the refusal must come from an ownership check.
        WriteBytes(CacheFile(m_strCache), {});
        ASSERT_EQ(chmod(CacheFile(m_strCache).c_str(), 0600), 0);
        ASSERT_EQ(chown(CacheFile(m_strCache).c_str(), 65534, 65534), 0);
        EXPECT_EQ(AppendCertCacheRecord(kSerial, der.data(), n), TSR_FAIL);
        ASSERT_EQ(unlink(CacheFile(m_strCache).c_str()), 0);
        // The folder comes last because its owner is not set back.
        ASSERT_EQ(chown(m_strCache.c_str(), 65534, 65534), 0);
        EXPECT_EQ(AppendCertCacheRecord(kSerial, der.data(), n), TSR_FAIL);
    }
}
#endif

}  // namespace
}  // namespace tokobj
