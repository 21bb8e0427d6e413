// SPDX-License-Identifier: Apache-2.0
// What the agent tells the libraries it is linked with about their start.
//
// Debian's libcurl links librtmp and libldap, and both link GnuTLS, whose
// constructor initialises the whole library (its random generator, the
// system priorities, PKCS #11 through p11-kit) as soon as it is loaded. The
// agent never speaks RTMP or LDAP (it limits libcurl to http and https) and
// takes its TLS from OpenSSL: that start would cost about a megabyte of the
// agent's resident memory, for its months of running, and do nothing.
// GnuTLS asks the program whether to skip it, through this function, which
// the program may define (a weak symbol of GnuTLS's interface); the
// executable exports it so that the library's call finds it. A library that
// does use GnuTLS still calls gnutls_global_init() first, as it must, and
// works. Nothing calls it where GnuTLS is not loaded (the portable binary).
extern "C" __attribute__((visibility("default"), used)) int _gnutls_global_init_skip() { return 1; }
