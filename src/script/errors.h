// Response-error codes of the script runtime library (status 400).
#pragma once

namespace brisklet::script {

inline constexpr int kCodeStateFailed = 100040001;         // defining _state in a new VM failed
inline constexpr int kCodeLibraryFailed = 100040002;       // running a preloaded library failed
inline constexpr int kCodeNotObject = 100040007;           // "参数格式非Object"
inline constexpr int kCodeNoBuffer = 100040008;            // "未找到buffer"
inline constexpr int kCodeNotArrayBuffer = 100040009;      // "参数格式非arrayBuffer"
inline constexpr int kCodeBadRange = 100040010;            // "offset %d 或 length %d 超出 buffer 大小"
inline constexpr int kCodeNoBufferClass = 100040011;       // "未加载Buffer"
inline constexpr int kCodeNoBufferFrom = 100040012;        // "未加载Buffer from方法"
inline constexpr int kCodeBufferFromNotFunction = 100040013;  // "Buffer from方法类型非FunctionCall"

}  // namespace brisklet::script
