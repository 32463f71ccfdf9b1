// The Help & contact page.

function viewHelp() {
  const pg = $('#page');
  if (!pg || !S) return;
  pg.innerHTML = '<div class="wrap"><h1>' + esc(t('Help & contact', 'ช่วยเหลือ / ติดต่อ')) + '</h1><p class="sub">' +
    esc(t('If something does not work, contact us — we are glad to help.', 'หากพบปัญหาการใช้งาน ติดต่อเราได้เลย ยินดีช่วยเหลือครับ')) + '</p>' +
    '<div class="card"><h3>' + esc(t('About this program', 'เกี่ยวกับโปรแกรม')) + '</h3><div class="kv"><span class="muted">' + esc(t('Program', 'โปรแกรม')) + '</span><span>' +
    esc(S.brand) + ' ' + esc(t('for Windows', 'สำหรับ Windows')) + '</span><span class="muted">' + esc(t('Version', 'เวอร์ชัน')) + '</span><span>' + esc(S.version) +
    ' (build ' + esc(S.build) + ')</span></div><p class="small muted">' +
    esc(t('When you contact us, tell us the version above and what you were doing — it helps us find the problem quickly.',
      'เมื่อติดต่อ กรุณาแจ้งเวอร์ชันด้านบนและสิ่งที่กำลังทำอยู่ จะช่วยให้ตรวจสอบได้เร็วขึ้น')) + '</p></div>' +
    '<div class="card"><h3>' + esc(t('In this Windows edition', 'ในรุ่น Windows นี้')) + '</h3><p>' +
    esc(t('Included: AI assistant with chat history and memory · web search and downloading documents · finding and reading files on this PC · exact arithmetic · Word / Excel / text files · mail (IMAP) with drafts and saving attachments · calendar (.ics links) · Google Drive · working on websites in Chrome / Edge · meeting recording, transcription and minutes · AI routines on a schedule · the daily briefing · webhooks.',
      'มีแล้ว: ผู้ช่วย AI พร้อมประวัติแชทและความจำ · ค้นเว็บและดาวน์โหลดเอกสาร · ค้นและอ่านไฟล์ในเครื่อง · คำนวณแม่นยำ · สร้างไฟล์ Word / Excel / ข้อความ · อีเมล (IMAP) พร้อมร่างอีเมลและเก็บไฟล์แนบ · ปฏิทิน (ลิงก์ .ics) · Google Drive · ทำงานบนเว็บไซต์ใน Chrome / Edge · อัด ถอดเสียง และสรุปการประชุม · งานประจำของ AI ตามเวลา · สรุปประจำวัน · Webhook')) +
    ' ' + esc(t('Plus the link to your Quorva Platform clinic.', 'รวมถึงการเชื่อมต่อคลินิก Quorva Platform')) + '</p></div></div>';
}
