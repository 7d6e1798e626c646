// The format registry, in lookup order. One line per handler: TUL_FORMAT(name) refers to
// the entry function tli_<name>_format_fn. Keep this order when adding a handler:
//   aifc aiff al au avr cdr cvsd cvu dat dff dsf dvms f4 f8 gsrt hcom htk ima la lu maud
//   null prc raw s1 s2 s3 s4 sf sln smp sndr sndt tul sph 8svx(svx) txw u1 u2 u3 u4 ul voc
//   vox wav wve xa amr_nb amr_wb coreaudio(device) flac gsm lpc10 mp3 sndfile caf fap mat4
//   mat5 paf pvf sd2 w64 xi vorbis wv
// A handler of an adapter to an outside library is compiled in only when the build found the
// library (TUL_HAVE_<NAME>, 0 or 1, set by CMakeLists.txt), so its line stands in an #if.
TUL_FORMAT(aifc)
TUL_FORMAT(aiff)
TUL_FORMAT(al)
TUL_FORMAT(au)
TUL_FORMAT(avr)
TUL_FORMAT(cdr)
TUL_FORMAT(cvsd)
TUL_FORMAT(cvu)
TUL_FORMAT(dat)
TUL_FORMAT(dff)
TUL_FORMAT(dsf)
TUL_FORMAT(dvms)
TUL_FORMAT(f4)
TUL_FORMAT(f8)
TUL_FORMAT(gsrt)
TUL_FORMAT(hcom)
TUL_FORMAT(htk)
TUL_FORMAT(ima)
TUL_FORMAT(la)
TUL_FORMAT(lu)
TUL_FORMAT(maud)
TUL_FORMAT(nul)
TUL_FORMAT(prc)
TUL_FORMAT(raw)
TUL_FORMAT(s1)
TUL_FORMAT(s2)
TUL_FORMAT(s3)
TUL_FORMAT(s4)
TUL_FORMAT(sf)
TUL_FORMAT(sln)
TUL_FORMAT(smp)
TUL_FORMAT(sndr)
TUL_FORMAT(sndt)
TUL_FORMAT(tul)
TUL_FORMAT(sph)
TUL_FORMAT(svx)
TUL_FORMAT(txw)
TUL_FORMAT(u1)
TUL_FORMAT(u2)
TUL_FORMAT(u3)
TUL_FORMAT(u4)
TUL_FORMAT(ul)
TUL_FORMAT(voc)
TUL_FORMAT(vox)
TUL_FORMAT(wav)
TUL_FORMAT(wve)
TUL_FORMAT(xa)
#if TUL_HAVE_AMR
TUL_FORMAT(amr_nb)
TUL_FORMAT(amr_wb)
#endif
#if TUL_HAVE_ALSA
TUL_FORMAT(coreaudio)
#endif
#if TUL_HAVE_FLAC
TUL_FORMAT(flac)
#endif
TUL_FORMAT(gsm)
#if TUL_HAVE_SPANDSP
TUL_FORMAT(lpc10)
#endif
#if TUL_HAVE_MP3
TUL_FORMAT(mp3)
#endif
#if TUL_HAVE_SNDFILE
TUL_FORMAT(sndfile)
TUL_FORMAT(caf)
TUL_FORMAT(fap)
TUL_FORMAT(mat4)
TUL_FORMAT(mat5)
TUL_FORMAT(paf)
TUL_FORMAT(pvf)
TUL_FORMAT(sd2)
TUL_FORMAT(w64)
TUL_FORMAT(xi)
#endif
#if TUL_HAVE_VORBIS
TUL_FORMAT(vorbis)
#endif
#if TUL_HAVE_WAVPACK
TUL_FORMAT(wv)
#endif
