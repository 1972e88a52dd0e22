// Expansion of the operation list's parameter lists. Each operation in graphics_ops.inl names its parameters
// once, as (type, name) pairs: ((GraphicsDevice*, device), (uint32_t, width)). GFX_PARAMS turns such a list
// into a parameter list "(GraphicsDevice* device, uint32_t width)", GFX_ARGS into the matching argument list
// "(device, width)", so a declaration and the call that forwards it cannot disagree. Up to 12 parameters; a
// longer list, or an entry that is not a pair, fails to compile.
#pragma once

#define GFX_PARAMS(params) (QOR_GFX_EACH(QOR_GFX_PARAM_DECL, QOR_GFX_STRIP params))
#define GFX_ARGS(params) (QOR_GFX_EACH(QOR_GFX_PARAM_NAME, QOR_GFX_STRIP params))
// The parameter count of a list, as an integer constant expression.
#define GFX_PARAM_COUNT(params) QOR_GFX_COUNT(QOR_GFX_STRIP params)

#define QOR_GFX_PARAM_DECL(type, name) type name
#define QOR_GFX_PARAM_NAME(type, name) name
#define QOR_GFX_STRIP(...) __VA_ARGS__
#define QOR_GFX_CAT(a, b) QOR_GFX_CAT_I(a, b)
#define QOR_GFX_CAT_I(a, b) a##b
#define QOR_GFX_COUNT(...) QOR_GFX_COUNT_I(__VA_OPT__(__VA_ARGS__, ) 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define QOR_GFX_COUNT_I(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, n, ...) n
#define QOR_GFX_EACH(m, ...) QOR_GFX_EACH_I(m, QOR_GFX_COUNT(__VA_ARGS__) __VA_OPT__(, ) __VA_ARGS__)
#define QOR_GFX_EACH_I(m, n, ...) QOR_GFX_CAT(QOR_GFX_EACH_, n)(m __VA_OPT__(, ) __VA_ARGS__)
#define QOR_GFX_EACH_0(m)
#define QOR_GFX_EACH_1(m, p) m p
#define QOR_GFX_EACH_2(m, p, ...) m p, QOR_GFX_EACH_1(m, __VA_ARGS__)
#define QOR_GFX_EACH_3(m, p, ...) m p, QOR_GFX_EACH_2(m, __VA_ARGS__)
#define QOR_GFX_EACH_4(m, p, ...) m p, QOR_GFX_EACH_3(m, __VA_ARGS__)
#define QOR_GFX_EACH_5(m, p, ...) m p, QOR_GFX_EACH_4(m, __VA_ARGS__)
#define QOR_GFX_EACH_6(m, p, ...) m p, QOR_GFX_EACH_5(m, __VA_ARGS__)
#define QOR_GFX_EACH_7(m, p, ...) m p, QOR_GFX_EACH_6(m, __VA_ARGS__)
#define QOR_GFX_EACH_8(m, p, ...) m p, QOR_GFX_EACH_7(m, __VA_ARGS__)
#define QOR_GFX_EACH_9(m, p, ...) m p, QOR_GFX_EACH_8(m, __VA_ARGS__)
#define QOR_GFX_EACH_10(m, p, ...) m p, QOR_GFX_EACH_9(m, __VA_ARGS__)
#define QOR_GFX_EACH_11(m, p, ...) m p, QOR_GFX_EACH_10(m, __VA_ARGS__)
#define QOR_GFX_EACH_12(m, p, ...) m p, QOR_GFX_EACH_11(m, __VA_ARGS__)
