/* A program of a user of the installed library: it compiles against the installed headers,
   links libskf and checks that the library is loaded under its SONAME. */
#include <dlfcn.h>
#include <skf.h>
#include <skf_formatinfo.h>
#include <stdio.h>

int main(void)
{
    void* pLib = dlopen(SKF_LIB, RTLD_NOW | RTLD_NOLOAD);
    if (pLib == NULL) {
        fprintf(stderr, "%s is not loaded: %s\n", SKF_LIB, dlerror());
        return 1;
    }
    dlclose(pLib);
    printf("%s loaded; ECCCIPHERBLOB %u bytes, format information %u bytes\n", SKF_LIB, (unsigned)sizeof(ECCCIPHERBLOB),
           (unsigned)FORMATINFO_LEN);
    return 0;
}
