#ifndef ZANTOPLATFORM_CORE_TESTING_H
#define ZANTOPLATFORM_CORE_TESTING_H

/* Calls of the core library stand-in that only tests and benchmarks make. */

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every parsed section file, so that the next read parses its file afresh. */
void ZTLIBCFileCacheDrop(void);

#ifdef __cplusplus
}
#endif

#endif /* ZANTOPLATFORM_CORE_TESTING_H */
