// Log lines of the frame queue. The Chinese lines go out as GBK bytes; the UTF-8 text of each
// is in the comment beside it.
#pragma once

// Writer
#define SSQ_MSG_TOO_LARGE "Buffer too low.. Current Frame Size: %d\tBuffer Size: %d\n"
// Takes four ints in this order: frame size, total size, buffer size, cached frames. Swapping two
// of them still compiles, as they share a type, and only the printed line would show it.
#define SSQ_MSG_NO_ROOM \
    "Beyond the buffer size.. framesize:%d\ttotalsize:%d\tbufsize:%d  Cache Frames:%d\n"
#define SSQ_MSG_DELETE_HISTORY "Delete the queue history......    Latest frame size: %d\n"
// The 0x01 is fixed text, not a value read from the header; the write position is the sole
// argument.
#define SSQ_MSG_RECOVERY_SIGNAL "####SIGNAL   pObj->pQueHeader->clear_flag==0x01  WritePos: %d\n"
// The third argument is a string among ints: frames deleted, bytes deleted, text for %s, frame
// size. An int in the third place would be read as a pointer.
#define SSQ_MSG_RECOVERY_TOTAL \
    "Total:   delete frames[%d] [%d]Bytes. Add latest frame %s   framesize[%d]\n"
#define SSQ_MSG_RECOVERY_FAILED "get frame data failed from queue.\n"

// 接收到清空信号.  清空缓存..  WritePos: %d\n
#define SSQ_MSG_CLEAR_SIGNAL \
    "\xbd\xd3\xca\xd5\xb5\xbd\xc7\xe5\xbf\xd5\xd0\xc5\xba\xc5.  \xc7\xe5\xbf\xd5\xbb\xba\xb4\xe6..  WritePos: %d\n"
// 从头开始写..  writepos: %d\n
#define SSQ_MSG_WRITE_FROM_START "\xb4\xd3\xcd\xb7\xbf\xaa\xca\xbc\xd0\xb4..  writepos: %d\n"
// 22222Header位于缓存尾,帧数据位于缓存首..  writepos: %d\n
#define SSQ_MSG_HEADER_AT_END                                                             \
    "22222Header\xce\xbb\xd3\xda\xbb\xba\xb4\xe6\xce\xb2,\xd6\xa1\xca\xfd\xbe\xdd\xce\xbb\xd3\xda" \
    "\xbb\xba\xb4\xe6\xca\xd7..  writepos: %d\n"

// Readers
// 重置读位置[%d / %d]..\n
#define SSQ_MSG_RESET_READ_POS "\xd6\xd8\xd6\xc3\xb6\xc1\xce\xbb\xd6\xc3[%d / %d]..\n"
// 标志位错误... 缓存视频帧:%d  字节数:%d  清空队列\n
#define SSQ_MSG_BAD_MARKER_1                                                          \
    "\xb1\xea\xd6\xbe\xce\xbb\xb4\xed\xce\xf3... \xbb\xba\xb4\xe6\xca\xd3\xc6\xb5\xd6\xa1:%d  " \
    "\xd7\xd6\xbd\xda\xca\xfd:%d  \xc7\xe5\xbf\xd5\xb6\xd3\xc1\xd0\n"
// Takes four byte values, each padded to two digits, so 0x0A prints as 0A. They should be
// unsigned: a negative signed char is widened to int first, and -128 would print as FFFFFF80.
#define SSQ_MSG_BAD_MARKER_HEX "%02X %02X %02X %02X\n"
// 111标志位错误... 缓存视频帧:%d  字节数:%d\n
#define SSQ_MSG_BAD_MARKER_2                                                             \
    "111\xb1\xea\xd6\xbe\xce\xbb\xb4\xed\xce\xf3... \xbb\xba\xb4\xe6\xca\xd3\xc6\xb5\xd6\xa1:%d  " \
    "\xd7\xd6\xbd\xda\xca\xfd:%d\n"
// 标志位错误.. 清空队列..  readpos: %d\n
#define SSQ_MSG_BAD_MARKER_3 \
    "\xb1\xea\xd6\xbe\xce\xbb\xb4\xed\xce\xf3.. \xc7\xe5\xbf\xd5\xb6\xd3\xc1\xd0..  readpos: %d\n"
// 数据量不够... 总字节数[%d]<帧长[%d]. 读位置:%d\n
#define SSQ_MSG_SHORT_ONE_PIECE                                                            \
    "\xca\xfd\xbe\xdd\xc1\xbf\xb2\xbb\xb9\xbb... \xd7\xdc\xd7\xd6\xbd\xda\xca\xfd[%d]<\xd6\xa1\xb3\xa4[%d]. " \
    "\xb6\xc1\xce\xbb\xd6\xc3:%d\n"
// 总字节数<帧长+sizeof(SS_BUF_T)..\n
#define SSQ_MSG_SHORT_WRAPPED "\xd7\xdc\xd7\xd6\xbd\xda\xca\xfd<\xd6\xa1\xb3\xa4+sizeof(SS_BUF_T)..\n"
// 111尾有部分数据... 首有部分数据... remain<=0: %d\n
#define SSQ_MSG_HEADER_ENDS_AT_END                                                         \
    "111\xce\xb2\xd3\xd0\xb2\xbf\xb7\xd6\xca\xfd\xbe\xdd... \xca\xd7\xd3\xd0\xb2\xbf\xb7\xd6\xca\xfd\xbe\xdd" \
    "... remain<=0: %d\n"
// SSQ_标志符错误...\n
#define SSQ_MSG_BAD_SPLIT_MARKER "SSQ_\xb1\xea\xd6\xbe\xb7\xfb\xb4\xed\xce\xf3...\n"

// Has to remain a string literal macro, since the lines below rely on the compiler joining
// adjacent literals; a const char pointer would not join. It holds no % sign, so it adds no
// argument to the formats it precedes.
#define SSQ_POS_PREFIX "[SSQ_GetDataByPosition]"
// Joined without a space, this reads "[SSQ_GetDataByPosition]1 REMAIN: %d"; the leading digit is
// part of the text and takes no argument.
#define SSQ_MSG_POS_REMAIN SSQ_POS_PREFIX "1 REMAIN: %d\n"
#define SSQ_MSG_POS_READ SSQ_POS_PREFIX "2 read: %d\n"
#define SSQ_MSG_POS_LENGTH SSQ_POS_PREFIX "3 frame length: %d\n"
#define SSQ_MSG_POS_OK SSQ_POS_PREFIX "GET DATA OK..\n"
// [SSQ_GetDataByPosition]SSQ_标志符错误...\n
#define SSQ_MSG_POS_BAD_SPLIT_MARKER SSQ_POS_PREFIX SSQ_MSG_BAD_SPLIT_MARKER
// [SSQ_GetDataByPosition]标志位错误...\n
#define SSQ_MSG_POS_BAD_MARKER SSQ_POS_PREFIX "\xb1\xea\xd6\xbe\xce\xbb\xb4\xed\xce\xf3...\n"
// [SSQ_GetDataByPosition]尾有部分数据... 首有部分数据... remain<=0: %d\n
#define SSQ_MSG_POS_HEADER_ENDS_AT_END                                                      \
    SSQ_POS_PREFIX "\xce\xb2\xd3\xd0\xb2\xbf\xb7\xd6\xca\xfd\xbe\xdd... \xca\xd7\xd3\xd0\xb2\xbf\xb7\xd6" \
    "\xca\xfd\xbe\xdd... remain<=0: %d\n"
