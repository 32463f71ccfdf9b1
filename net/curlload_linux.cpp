// libcurl and the two dozen libraries it brings with it (TLS, Kerberos, LDAP, SSH, IDN ...) are loaded
// when the program first needs them, not at every start: loading and starting them was over a third of
// the time from start to the first served request. The program is not linked with libcurl; these
// definitions take the place of its calls that the HTTP client (shell/http*.cpp) makes, and the first loads it.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// The calls with a fixed argument list: name, result, parameters, arguments.
#define TESS_CURL_CALLS(X)                                                                                \
    X(curl_global_init, CURLcode, (long flags), (flags))                                                  \
    X(curl_easy_init, CURL*, (), ())                                                                      \
    X(curl_easy_cleanup, void, (CURL * h), (h))                                                           \
    X(curl_easy_strerror, const char*, (CURLcode c), (c))                                                 \
    X(curl_multi_init, CURLM*, (), ())                                                                    \
    X(curl_multi_cleanup, CURLMcode, (CURLM * m), (m))                                                    \
    X(curl_multi_add_handle, CURLMcode, (CURLM * m, CURL * h), (m, h))                                    \
    X(curl_multi_remove_handle, CURLMcode, (CURLM * m, CURL * h), (m, h))                                 \
    X(curl_multi_perform, CURLMcode, (CURLM * m, int* running), (m, running))                             \
    X(curl_multi_poll, CURLMcode, (CURLM * m, curl_waitfd * fds, unsigned n, int ms, int* numfds),        \
      (m, fds, n, ms, numfds))                                                                            \
    X(curl_multi_wakeup, CURLMcode, (CURLM * m), (m))                                                     \
    X(curl_multi_info_read, CURLMsg*, (CURLM * m, int* left), (m, left))                                  \
    X(curl_multi_strerror, const char*, (CURLMcode c), (c))                                               \
    X(curl_slist_append, curl_slist*, (curl_slist * l, const char* s), (l, s))                            \
    X(curl_slist_free_all, void, (curl_slist * l), (l))                                                   \
    X(curl_url, CURLU*, (), ())                                                                           \
    X(curl_url_cleanup, void, (CURLU * u), (u))                                                           \
    X(curl_url_set, CURLUcode, (CURLU * u, CURLUPart p, const char* s, unsigned flags), (u, p, s, flags)) \
    X(curl_url_get, CURLUcode, (CURLU * u, CURLUPart p, char** s, unsigned flags), (u, p, s, flags))      \
    X(curl_free, void, (void* p), (p))

struct Lib {
#define TESS_CURL_POINTER(name, result, params, args) result(*name) params = nullptr;
    TESS_CURL_CALLS(TESS_CURL_POINTER)
#undef TESS_CURL_POINTER
    CURLcode (*curl_easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*curl_easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
};

[[noreturn]] void missing(const char* what) {
    std::fprintf(stderr, "Tessarine AI: cannot load libcurl: %s\n", what);
    std::abort();
}

template <class F>
void find(void* lib, const char* name, F& out) {
    void* p = ::dlsym(lib, name);
    if (!p) missing(name);
    out = reinterpret_cast<F>(p);
}

// Loaded once, by whichever thread asks first; the others wait for it. A system without the library
// cannot make a request at all, as a program linked with it could not start.
const Lib& lib() {
    static Lib l;
    static std::once_flag once;
    std::call_once(once, [] {
        void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!h) missing(::dlerror());
#define TESS_CURL_FIND(name, result, params, args) find(h, #name, l.name);
        TESS_CURL_CALLS(TESS_CURL_FIND)
#undef TESS_CURL_FIND
        find(h, "curl_easy_setopt", l.curl_easy_setopt);
        find(h, "curl_easy_getinfo", l.curl_easy_getinfo);
    });
    return l;
}

}  // namespace

extern "C" {

#define TESS_CURL_DEFINE(name, result, params, args) \
    result name params { return lib().name args; }
TESS_CURL_CALLS(TESS_CURL_DEFINE)
#undef TESS_CURL_DEFINE

// The option's number says the type of its one argument; it is passed on as that type.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
    va_list ap;
    va_start(ap, option);
    auto set = lib().curl_easy_setopt;
    CURLcode r;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        r = set(h, option, va_arg(ap, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        r = set(h, option, va_arg(ap, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        r = set(h, option, va_arg(ap, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        r = set(h, option, va_arg(ap, curl_off_t));
    else
        r = set(h, option, va_arg(ap, void*));
    va_end(ap);
    return r;
}

// Every query writes through the one pointer it is given.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
    va_list ap;
    va_start(ap, info);
    CURLcode r = lib().curl_easy_getinfo(h, info, va_arg(ap, void*));
    va_end(ap);
    return r;
}

}  // extern "C"
