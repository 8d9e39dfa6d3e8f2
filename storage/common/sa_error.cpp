// The error texts of the storage stack: 0, the Linux error numbers 1 to 133
// and the cluster file system's own numbers 300 to 342.
#include "storage/common/sa_error.h"

#include <cstdio>

namespace {

// Indexed by error number; null marks a number that has no text.
constexpr const char* kTexts[] = {
    "成功",  // 0
    "Operation not permitted",  // 1
    "No such file",  // 2
    "No such process",  // 3
    "Interrupted system call",  // 4
    "I/O error",  // 5
    "No such device or address",  // 6
    "Argument list too long",  // 7
    "Exec format error",  // 8
    "Bad file number",  // 9
    "No child processes",  // 10
    "Try again",  // 11
    "Out of memory",  // 12
    "Permission denied",  // 13
    "Bad address",  // 14
    "Block device required",  // 15
    "Device or resource busy",  // 16
    "File exists",  // 17
    "Cross-device link",  // 18
    "No such device",  // 19
    "Not a directory",  // 20
    "Is a directory",  // 21
    "Invalid argument",  // 22
    "File table overflow. The system-wide limit of  open  files",  // 23
    "Too many open files. The per-process limit of open files",  // 24
    "Not a typewriter",  // 25
    "Text file busy",  // 26
    "File too large",  // 27
    "No space left on device",  // 28
    "Illegal seek",  // 29
    "Read-only file system",  // 30
    "Too many links",  // 31
    "Broken pipe",  // 32
    "Math argument out of domain of func",  // 33
    "Math result not representable",  // 34
    "Resource deadlock would occur",  // 35
    "File name too long",  // 36
    "No record locks available",  // 37
    "Invalid system call number",  // 38
    "Directory not empty",  // 39
    "Too many symbolic links encountered",  // 40
    nullptr,  // 41
    "No message of desired type",  // 42
    "Identifier removed",  // 43
    "Channel number out of range",  // 44
    "Level 2 not synchronized",  // 45
    "Level 3 halted",  // 46
    "Level 3 reset",  // 47
    "Link number out of range",  // 48
    "Protocol driver not attached",  // 49
    "No CSI structure available",  // 50
    "Level 2 halted",  // 51
    "Invalid exchange",  // 52
    "Invalid request descriptor",  // 53
    "Exchange full",  // 54
    "No anode",  // 55
    "Invalid request code",  // 56
    "Invalid slot",  // 57
    nullptr,  // 58
    "Bad font file format",  // 59
    "Device not a stream",  // 60
    "No data available",  // 61
    "Timer expired",  // 62
    "Out of streams resources",  // 63
    "Machine is not on the network",  // 64
    "Package not installed",  // 65
    "Object is remote",  // 66
    "Link has been severed",  // 67
    "Advertise error",  // 68
    "Srmount error",  // 69
    "Communication error on send",  // 70
    "Protocol error",  // 71
    "Multihop attempted",  // 72
    "RFS specific error",  // 73
    "Not a data message",  // 74
    "Value too large for defined data type",  // 75
    "Name not unique on network",  // 76
    "File descriptor in bad state",  // 77
    "Remote address changed",  // 78
    "Can not access a needed shared library",  // 79
    "Accessing a corrupted shared library",  // 80
    ".lib section in a.out corrupted",  // 81
    "Attempting to link in too many shared libraries",  // 82
    "Cannot exec a shared library directly",  // 83
    "Illegal byte sequence",  // 84
    "Interrupted system call should be restarted",  // 85
    "Streams pipe error",  // 86
    "Too many users",  // 87
    "Socket operation on non-socket",  // 88
    "Destination address required",  // 89
    "Message too long",  // 90
    "Protocol wrong type for socket",  // 91
    "Protocol not available",  // 92
    "Protocol not supported",  // 93
    "Socket type not supported",  // 94
    "Operation not supported on transport endpoint",  // 95
    "Protocol family not supported",  // 96
    "Address family not supported by protocol",  // 97
    "Address already in use",  // 98
    "Cannot assign requested address",  // 99
    "Network is down",  // 100
    "Network is unreachable",  // 101
    "Network dropped connection because of reset",  // 102
    "Software caused connection abort",  // 103
    "Connection reset by peer",  // 104
    "No buffer space available",  // 105
    "Transport endpoint is already connected",  // 106
    "Transport endpoint is not connected",  // 107
    "Cannot send after transport endpoint shutdown",  // 108
    "Too many references: cannot splice",  // 109
    "Connection timed out",  // 110
    "Connection refused",  // 111
    "Host is down",  // 112
    "No route to host",  // 113
    "Operation already in progress",  // 114
    "Operation now in progress",  // 115
    "Stale file handle",  // 116
    "Structure needs cleaning",  // 117
    "Not a XENIX named type file",  // 118
    "No XENIX semaphores available",  // 119
    "Is a named type file",  // 120
    "Remote I/O error",  // 121
    "Quota exceeded",  // 122
    "No medium found",  // 123
    "Wrong medium type",  // 124
    "Operation Canceled",  // 125
    "Required key not available",  // 126
    "Key has expired",  // 127
    "Key has been revoked",  // 128
    "Key was rejected by service",  // 129
    "Owner died",  // 130
    "State not recoverable",  // 131
    "Operation not possible due to RF-kill",  // 132
    "Memory page has hardware error",  // 133
    nullptr,  // 134
    nullptr,  // 135
    nullptr,  // 136
    nullptr,  // 137
    nullptr,  // 138
    nullptr,  // 139
    nullptr,  // 140
    nullptr,  // 141
    nullptr,  // 142
    nullptr,  // 143
    nullptr,  // 144
    nullptr,  // 145
    nullptr,  // 146
    nullptr,  // 147
    nullptr,  // 148
    nullptr,  // 149
    nullptr,  // 150
    nullptr,  // 151
    nullptr,  // 152
    nullptr,  // 153
    nullptr,  // 154
    nullptr,  // 155
    nullptr,  // 156
    nullptr,  // 157
    nullptr,  // 158
    nullptr,  // 159
    nullptr,  // 160
    nullptr,  // 161
    nullptr,  // 162
    nullptr,  // 163
    nullptr,  // 164
    nullptr,  // 165
    nullptr,  // 166
    nullptr,  // 167
    nullptr,  // 168
    nullptr,  // 169
    nullptr,  // 170
    nullptr,  // 171
    nullptr,  // 172
    nullptr,  // 173
    nullptr,  // 174
    nullptr,  // 175
    nullptr,  // 176
    nullptr,  // 177
    nullptr,  // 178
    nullptr,  // 179
    nullptr,  // 180
    nullptr,  // 181
    nullptr,  // 182
    nullptr,  // 183
    nullptr,  // 184
    nullptr,  // 185
    nullptr,  // 186
    nullptr,  // 187
    nullptr,  // 188
    nullptr,  // 189
    nullptr,  // 190
    nullptr,  // 191
    nullptr,  // 192
    nullptr,  // 193
    nullptr,  // 194
    nullptr,  // 195
    nullptr,  // 196
    nullptr,  // 197
    nullptr,  // 198
    nullptr,  // 199
    nullptr,  // 200
    nullptr,  // 201
    nullptr,  // 202
    nullptr,  // 203
    nullptr,  // 204
    nullptr,  // 205
    nullptr,  // 206
    nullptr,  // 207
    nullptr,  // 208
    nullptr,  // 209
    nullptr,  // 210
    nullptr,  // 211
    nullptr,  // 212
    nullptr,  // 213
    nullptr,  // 214
    nullptr,  // 215
    nullptr,  // 216
    nullptr,  // 217
    nullptr,  // 218
    nullptr,  // 219
    nullptr,  // 220
    nullptr,  // 221
    nullptr,  // 222
    nullptr,  // 223
    nullptr,  // 224
    nullptr,  // 225
    nullptr,  // 226
    nullptr,  // 227
    nullptr,  // 228
    nullptr,  // 229
    nullptr,  // 230
    nullptr,  // 231
    nullptr,  // 232
    nullptr,  // 233
    nullptr,  // 234
    nullptr,  // 235
    nullptr,  // 236
    nullptr,  // 237
    nullptr,  // 238
    nullptr,  // 239
    nullptr,  // 240
    nullptr,  // 241
    nullptr,  // 242
    nullptr,  // 243
    nullptr,  // 244
    nullptr,  // 245
    nullptr,  // 246
    nullptr,  // 247
    nullptr,  // 248
    nullptr,  // 249
    nullptr,  // 250
    nullptr,  // 251
    nullptr,  // 252
    nullptr,  // 253
    nullptr,  // 254
    nullptr,  // 255
    nullptr,  // 256
    nullptr,  // 257
    nullptr,  // 258
    nullptr,  // 259
    nullptr,  // 260
    nullptr,  // 261
    nullptr,  // 262
    nullptr,  // 263
    nullptr,  // 264
    nullptr,  // 265
    nullptr,  // 266
    nullptr,  // 267
    nullptr,  // 268
    nullptr,  // 269
    nullptr,  // 270
    nullptr,  // 271
    nullptr,  // 272
    nullptr,  // 273
    nullptr,  // 274
    nullptr,  // 275
    nullptr,  // 276
    nullptr,  // 277
    nullptr,  // 278
    nullptr,  // 279
    nullptr,  // 280
    nullptr,  // 281
    nullptr,  // 282
    nullptr,  // 283
    nullptr,  // 284
    nullptr,  // 285
    nullptr,  // 286
    nullptr,  // 287
    nullptr,  // 288
    nullptr,  // 289
    nullptr,  // 290
    nullptr,  // 291
    nullptr,  // 292
    nullptr,  // 293
    nullptr,  // 294
    nullptr,  // 295
    nullptr,  // 296
    nullptr,  // 297
    nullptr,  // 298
    nullptr,  // 299
    "失败",  // 300
    "系统内部断言失败",  // 301
    "遇到文件尾",  // 302
    "文件块丢失等",  // 303
    "文件正在修复中",  // 304
    "未在缓存中",  // 305
    "缓存文件不完整，部分块被回收",  // 306
    "路径不存在",  // 307
    "目录已存在",  // 308
    "磁盘损坏",  // 309
    "扩展属性不存在",  // 310
    "配置文件错误",  // 311
    "文件正在被使用",  // 312
    "目录正在被使用",  // 313
    "服务未启动",  // 314
    nullptr,  // 315
    nullptr,  // 316
    nullptr,  // 317
    nullptr,  // 318
    nullptr,  // 319
    "无可用节点",  // 320
    "获取节点列表失败",  // 321
    nullptr,  // 322
    nullptr,  // 323
    nullptr,  // 324
    nullptr,  // 325
    nullptr,  // 326
    nullptr,  // 327
    nullptr,  // 328
    nullptr,  // 329
    "认证失败",  // 330
    "用户不存在",  // 331
    "用户已存在",  // 332
    nullptr,  // 333
    nullptr,  // 334
    nullptr,  // 335
    nullptr,  // 336
    nullptr,  // 337
    nullptr,  // 338
    nullptr,  // 339
    "BTREE中ITEM不存在",  // 340
    "BTREE中节点不存在",  // 341
    "没有有效事务",  // 342
};
// The table is positional: the numbers beside the entries are only comments, and nothing compares
// them with the real index. Dropping the null at 41 would shift every later text down by one, so
// 42 would answer "Identifier removed". This check stops the build when the count is no longer 343
// (0 to 342), but it cannot notice two swapped entries. To add a text for 345, fill 343 and 344
// with null and raise the count to 346.
static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == 343);

}  // namespace

// One bounds check and one array read, with no lock because the table is constant. Null has two
// sources that the caller cannot tell apart: a number outside the table, and a null entry inside
// it. So 110 gives "Connection timed out", 41 gives null from its entry, and 343 gives null from
// the bounds check. The table is a compile-time constant, so the lookup also works during static
// initialization.
const char* sa_error_text(int number) {
  // With a 32-bit int the negatives land on 2147483648 to 4294967295: -1 becomes the largest value
  // and the most negative int the smallest of them. All are far above 342, so a single upper bound
  // rejects both ends and no negative number can wrap round onto a valid entry.
  const unsigned index = static_cast<unsigned>(number);  // negatives become huge
  // The limit is taken from the table itself, so it follows when entries are added at the end. The
  // comparison has to include equality: 342 is the last valid index, and 343 would already read
  // one element past the array.
  if (index >= sizeof(kTexts) / sizeof(kTexts[0])) return nullptr;
  // This can still be null for a gap inside the table, such as 58 or 315, so passing the bounds
  // check does not mean there is a text. Callers must test the result before they print it or
  // build a string from it.
  return kTexts[index];
}

// The variant for callers that want a printable string whatever the number: it wraps sa_error_text
// and replaces null with a fixed text, so its result is never null. C linkage keeps the symbol
// name unmangled, so C code can link to it. The default visibility comes from the declaration in
// sa_error.h, which therefore has to stay included here for the symbol to be exported from a
// library built with hidden visibility.
extern "C" const char* sa_str_error(int number) {
  // The test is on the pointer, not on the number, so 0 counts as known and returns its success
  // text. Known numbers leave here without any output; gaps and out-of-range numbers both fall
  // through to the lines below.
  if (const char* text = sa_error_text(number)) return text;
  // Prints the caller's signed value, so -1 shows as -1 and not as the large unsigned index used
  // for the lookup. The line is written on every call with an unknown number, repeats included,
  // and the tests compare it character by character.
  std::printf("unknown error number: %d\n", number);
  // Standard output is usually fully buffered when it goes to a file or pipe, so without the flush
  // the line could appear much later, or be lost if the process ended abnormally. The flush also
  // pushes out whatever else was waiting in the stream.
  std::fflush(stdout);
  // A constant without the number in it: no buffer is formatted, so there is nothing to free and
  // no text shared between threads that a later call could overwrite. The number itself appears
  // only in the printed line. A caller that must tell unknown numbers from known ones should use
  // sa_error_text and check for null.
  return "unknown error number";
}
