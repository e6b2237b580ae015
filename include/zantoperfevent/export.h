#ifndef ZANTOPERFEVENT_EXPORT_H
#define ZANTOPERFEVENT_EXPORT_H

/* The library is built with hidden visibility; only what carries ZPE_EXPORT is part of
 * its interface. */
#define ZPE_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define ZPE_BEGIN_C_DECLS extern "C" {
#define ZPE_END_C_DECLS }
#else
#define ZPE_BEGIN_C_DECLS
#define ZPE_END_C_DECLS
#endif

#endif /* ZANTOPERFEVENT_EXPORT_H */
