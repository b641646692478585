/*
 * skfinfo: an SKF client that uses only the public header. It lists the maker's tokens,
 * connects to each one, shows its device information, opens (or, with --create, first
 * creates) an application, logs the user in and lists the applications and containers.
 * With --crypto and a container it also runs the client's sequence there: random numbers,
 * an SM2 key pair, the SM3 digest with the identity, signing and verification, a session
 * key with SM4, and a file written and read back.
 *
 *   skfinfo [--app NAME] [--user-pin PIN] [--admin-pin PIN] [--create] [--container NAME] [--crypto]
 *
 * Exit code: 0 when every listed token was read, 1 on an error, 2 when no token is listed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "skf.h"

/* Walks a list of NUL-terminated names that ends with an empty name, never starting a name at or
   beyond n. For the six bytes "A", NUL, "BC", NUL, NUL, i goes 0, 2, 5 and stops there, printing
   "A, BC". A size of 0 prints "(none)" without touching the buffer. */
static void PrintList(const char* szTitle, const char* p, ULONG n)
{
    ULONG i = 0;
    int nCount = 0;
    printf("    %-18s", szTitle);
    while (i < n && p[i] != '\0') {
        /* The post-increment yields 0 for the first name only, so the separator goes before each
           later one. */
        printf("%s%s", nCount++ ? ", " : "", p + i);
        i += (ULONG)strlen(p + i) + 1;
    }
    printf("%s\n", nCount ? "" : "(none)");
}

/* Copies a fixed-width field that may fill its whole width without a terminator. out needs room
   for n + 1 characters; it is also the return value, so the call can stand directly as a printf
   argument. */
static char* FixedText(const char* p, size_t n, char* out)
{
    size_t i = 0;
    while (i < n && p[i] != '\0') {
        out[i] = p[i];
        ++i;
    }
    out[i] = '\0';
    return out;
}

/* A multi-string list by a size query and a read; NULL on failure (rv says why). */
static char* ReadList(ULONG(DEVAPI* fn)(HANDLE, LPSTR, ULONG*), HANDLE h, ULONG* pulSize, ULONG* pRv)
{
    char* p;
    *pulSize = 0;
    *pRv = fn(h, NULL, pulSize);
    if (*pRv != SAR_OK)
        return NULL;
    /* At least one byte is requested, because malloc(0) may return NULL and would look like a lack
       of memory. The size from the query stays in *pulSize and tells the second call how much room
       there is. The caller frees the buffer. */
    p = (char*)malloc(*pulSize ? *pulSize : 1);
    if (p == NULL)
        return NULL;
    *pRv = fn(h, p, pulSize);
    if (*pRv != SAR_OK) {
        free(p);
        return NULL;
    }
    return p;
}

/* These two wrappers give the enumerations one common signature, so that ReadList can take either
   through its function pointer. DEVAPI has to match the pointer's calling convention. */
static ULONG DEVAPI EnumApps(HANDLE h, LPSTR p, ULONG* n) { return SKF_EnumApplication(h, p, n); }
static ULONG DEVAPI EnumCons(HANDLE h, LPSTR p, ULONG* n) { return SKF_EnumContainer(h, p, n); }

/* The strings are borrowed from argv or from literals and are not freed. With szContainer NULL no
   container is opened, and bCrypto then has no effect. */
struct Options {
    const char* szApp;
    const char* szUserPin;
    const char* szAdminPin;
    const char* szContainer;
    int bCreate;
    int bCrypto;
};

/* Returns 1 for a failure and 0 otherwise, so callers can add the results up into a count of
   failed steps. */
static int Step(const char* szWhat, ULONG rv)
{
    if (rv == SAR_OK)
        printf("    %-18sok\n", szWhat);
    else
        printf("    %-18sfailed: 0x%08lX\n", szWhat, (unsigned long)rv);
    return rv == SAR_OK ? 0 : 1;
}

/* The client's sequence on the container: random numbers, a new SM2 signature key, the SM3
 * digest with the signer's identity, its signature and verification, a session key with
 * SM4 both ways, and a file written and read back. */
static int CryptoTour(DEVHANDLE hDev, HAPPLICATION hApp, HCONTAINER hCon)
{
    /* The customary default SM2 signer identity, 16 bytes long. It is hashed together with the
       public key ahead of the data. */
    static const char kId[] = "1234567812345678";
    BYTE rnd[16], digest[32], data[64], enc[64], dec[64];
    ECCPUBLICKEYBLOB pub;
    ECCSIGNATUREBLOB sig;
    BLOCKCIPHERPARAM param;
    HANDLE hHash = NULL, hKey = NULL;
    ULONG n, rv;
    int nFail = 0, i;

    nFail += Step("random", SKF_GenRandom(hDev, rnd, sizeof(rnd)));
    rv = SKF_GenECCKeyPair(hCon, SGD_SM2_1, &pub);
    nFail += Step("SM2 key pair", rv);
    /* The digest and the verification both need pub, so the tour ends here without a key pair. */
    if (rv != SAR_OK)
        return nFail;
    for (i = 0; i < (int)sizeof(data); ++i)
        data[i] = (BYTE)i;
    rv = SKF_DigestInit(hDev, SGD_SM3, &pub, (unsigned char*)kId, (ULONG)strlen(kId), &hHash);
    if (rv == SAR_OK) {
        /* n is the room on the way in and the length written on the way out, so it is set again
           before each call that fills a buffer. */
        n = sizeof(digest);
        rv = SKF_Digest(hHash, data, sizeof(data), digest, &n);
        SKF_CloseHandle(hHash);
    }
    nFail += Step("SM3 with identity", rv);
    /* rv still holds the digest's result here; without a digest there is nothing to sign. */
    if (rv == SAR_OK) {
        rv = SKF_ECCSignData(hCon, digest, 32, &sig);
        nFail += Step("SM2 signature", rv);
        if (rv == SAR_OK)
            nFail += Step("SM2 verification", SKF_ECCVerify(hDev, &pub, digest, 32, &sig));
    }
    rv = SKF_GenerateKey(hCon, SGD_SMS4_ECB, &hKey);
    nFail += Step("session key", rv);
    if (rv == SAR_OK) {
        /* ECB takes no initialisation vector, so the parameters stay zero, padding type included.
           The 64 bytes of data are four whole 16-byte SM4 blocks, which is why enc can have the
           same size as data. */
        memset(&param, 0, sizeof(param));
        n = sizeof(enc);
        rv = SKF_EncryptInit(hKey, param);
        if (rv == SAR_OK)
            rv = SKF_Encrypt(hKey, data, sizeof(data), enc, &n);
        if (rv == SAR_OK)
            rv = SKF_DecryptInit(hKey, param);
        n = sizeof(dec);
        if (rv == SAR_OK)
            rv = SKF_Decrypt(hKey, enc, sizeof(enc), dec, &n);
        /* Success codes alone are not enough: the length and the content must both match the
           original for the step to count as passed. */
        if (rv == SAR_OK && (n != sizeof(data) || memcmp(dec, data, sizeof(data)) != 0))
            rv = SAR_FAIL;
        nFail += Step("SM4 both ways", rv);
        SKF_CloseHandle(hKey);
    }
    /* Anyone may read the file, but writing needs the user's login, which ShowToken has done
       before the tour. A file left by an earlier run is accepted and its first 64 bytes are
       overwritten. */
    rv = SKF_CreateFile(hApp, (LPSTR) "demo.dat", sizeof(data), SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT);
    if (rv == SAR_OK || rv == SAR_FILE_ALREADY_EXIST)
        rv = SKF_WriteFile(hApp, (LPSTR) "demo.dat", 0, data, sizeof(data));
    n = sizeof(dec);
    if (rv == SAR_OK)
        rv = SKF_ReadFile(hApp, (LPSTR) "demo.dat", 0, sizeof(data), dec, &n);
    if (rv == SAR_OK && (n != sizeof(data) || memcmp(dec, data, sizeof(data)) != 0))
        rv = SAR_FAIL;
    nFail += Step("file write, read", rv);
    return nFail;
}

/* Returns 0 or 1, which main adds up. Each return after a successful connect first disconnects the
   device. */
static int ShowToken(const char* szName, const struct Options* o)
{
    DEVHANDLE hDev = NULL;
    HAPPLICATION hApp = NULL;
    HCONTAINER hCon = NULL;
    DEVINFO info;
    /* Room for a 64-character field and its terminator. The buffer is shared, so each printf below
       may use FixedText only once; two calls in one printf would show the same text twice. */
    char text[65];
    char* list;
    ULONG rv, ulSize = 0, ulRetry = 0;
    int nResult = 0;

    rv = SKF_ConnectDev((LPSTR)szName, &hDev);
    if (rv != SAR_OK) {
        printf("    connect failed: 0x%08lX\n", (unsigned long)rv);
        return 1;
    }
    rv = SKF_GetDevInfo(hDev, &info);
    if (rv != SAR_OK) {
        printf("    device information failed: 0x%08lX\n", (unsigned long)rv);
        SKF_DisConnectDev(hDev);
        return 1;
    }
    printf("    serial number     %s\n", FixedText(info.SerialNumber, sizeof(info.SerialNumber), text));
    printf("    label             %s\n", FixedText(info.Label, sizeof(info.Label), text));
    printf("    manufacturer      %s\n", FixedText(info.Manufacturer, sizeof(info.Manufacturer), text));
    printf("    firmware          %u.%u\n", info.FirmwareVersion.major, info.FirmwareVersion.minor);
    printf("    free room         %lu bytes\n", (unsigned long)info.FreeSpace);
    printf("    algorithms        symmetric 0x%08lX, asymmetric 0x%08lX, hash 0x%08lX\n", (unsigned long)info.AlgSymCap,
           (unsigned long)info.AlgAsymCap, (unsigned long)info.AlgHashCap);

    rv = SKF_OpenApplication(hDev, (LPSTR)o->szApp, &hApp);
    /* Only a missing application is created; any other error leaves hApp NULL. The numbers 10 and
       6 are the tries allowed for the administrator's and the user's PIN. */
    if (rv == SAR_APPLICATION_NOT_EXISTS && o->bCreate) {
        rv = SKF_CreateApplication(hDev, (LPSTR)o->szApp, (LPSTR)o->szAdminPin, 10, (LPSTR)o->szUserPin, 6,
                                   SECURE_USER_ACCOUNT, &hApp);
        if (rv == SAR_OK)
            printf("    created           application %s\n", o->szApp);
    }
    /* ReadList overwrites rv, so the check after it looks at hApp to learn whether the application
       was opened. */
    list = ReadList(EnumApps, hDev, &ulSize, &rv);
    if (list != NULL) {
        PrintList("applications", list, ulSize);
        free(list);
    }
    if (hApp == NULL) {
        printf("    application %s: not opened\n", o->szApp);
        SKF_DisConnectDev(hDev);
        /* The device information has been shown by now, so a token without the application is not
           counted as failed. */
        return 0;
    }
    rv = SKF_VerifyPIN(hApp, USER_TYPE, (LPSTR)o->szUserPin, &ulRetry);
    if (rv != SAR_OK) {
        printf("    user login failed: 0x%08lX (%lu tries left)\n", (unsigned long)rv, (unsigned long)ulRetry);
        nResult = 1;
    } else {
        printf("    user login        ok\n");
        if (o->szContainer != NULL) {
            rv = SKF_OpenContainer(hApp, (LPSTR)o->szContainer, &hCon);
            if (rv == SAR_FILE_NOT_EXIST && o->bCreate)
                rv = SKF_CreateContainer(hApp, (LPSTR)o->szContainer, &hCon);
            if (rv == SAR_OK) {
                if (o->bCrypto && CryptoTour(hDev, hApp, hCon) != 0)
                    nResult = 1;
                SKF_CloseContainer(hCon);
            }
        }
        /* Listed after the container step, so a container just created appears too. */
        list = ReadList(EnumCons, hApp, &ulSize, &rv);
        if (list != NULL) {
            PrintList("containers", list, ulSize);
            free(list);
        } else {
            printf("    containers failed: 0x%08lX\n", (unsigned long)rv);
            nResult = 1;
        }
        /* Drops the user's login before the application is closed. */
        SKF_ClearSecureState(hApp);
    }
    SKF_CloseApplication(hApp);
    SKF_DisConnectDev(hDev);
    return nResult;
}

int main(int argc, char** argv)
{
    /* The values follow the order of the fields in struct Options. */
    struct Options o = {"DEMO", "12345678", "87654321", NULL, 0, 0};
    ULONG rv, ulSize = 0;
    char* list;
    const char* p;
    int i, nCount = 0, nFailed = 0;

    /* An option with a value matches only when another argument follows, and ++i then consumes it.
       A trailing "--app" therefore falls through to the usage text. */
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--create") == 0)
            o.bCreate = 1;
        else if (strcmp(argv[i], "--crypto") == 0)
            o.bCrypto = 1;
        else if (i + 1 < argc && strcmp(argv[i], "--app") == 0)
            o.szApp = argv[++i];
        else if (i + 1 < argc && strcmp(argv[i], "--user-pin") == 0)
            o.szUserPin = argv[++i];
        else if (i + 1 < argc && strcmp(argv[i], "--admin-pin") == 0)
            o.szAdminPin = argv[++i];
        else if (i + 1 < argc && strcmp(argv[i], "--container") == 0)
            o.szContainer = argv[++i];
        else {
            fprintf(stderr,
                    "usage: skfinfo [--app NAME] [--user-pin PIN] [--admin-pin PIN] [--create] "
                    "[--container NAME] [--crypto]\n");
            return 1;
        }
    }
    /* TRUE limits the list to devices that are present. The first call only asks for the size. */
    rv = SKF_EnumDev(TRUE, NULL, &ulSize);
    if (rv != SAR_OK) {
        fprintf(stderr, "skfinfo: SKF_EnumDev failed: 0x%08lX\n", (unsigned long)rv);
        return 1;
    }
    list = (char*)malloc(ulSize);
    if (list == NULL)
        return 1;
    rv = SKF_EnumDev(TRUE, list, &ulSize);
    if (rv != SAR_OK) {
        fprintf(stderr, "skfinfo: SKF_EnumDev failed: 0x%08lX\n", (unsigned long)rv);
        free(list);
        return 1;
    }
    /* A separate counting pass, so that the total can be printed ahead of the tokens. */
    for (p = list; *p != '\0'; p += strlen(p) + 1)
        ++nCount;
    printf("skfinfo: %d token(s) found\n", nCount);
    i = 0;
    for (p = list; *p != '\0'; p += strlen(p) + 1) {
        printf("[%d] %s\n", i++, p);
        /* A failed token does not stop the loop; the remaining ones are still shown. */
        nFailed += ShowToken(p, &o);
    }
    free(list);
    if (nCount == 0)
        return 2;
    return nFailed ? 1 : 0;
}
