// The Help & contact page.

function helpAbout() {
  return div('card', '<h3>' + tx('About this program', 'เกี่ยวกับโปรแกรม') + '</h3>' +
    div('kv', span('muted', tx('Program', 'โปรแกรม')) +
      span('', esc(S.brand) + ' ' + tx('for Windows', 'สำหรับ Windows')) +
      span('muted', tx('Version', 'เวอร์ชัน')) + span('', esc(S.version) + ' (build ' + esc(S.build) + ')')) +
    '<p class="small muted">' +
    tx('When you contact us, tell us the version above and what you were doing — it helps us find the problem quickly.',
      'เมื่อติดต่อ กรุณาแจ้งเวอร์ชันด้านบนและสิ่งที่กำลังทำอยู่ จะช่วยให้ตรวจสอบได้เร็วขึ้น') + '</p>');
}

function helpEdition() {
  return div('card', '<h3>' + tx('In this Windows edition', 'ในรุ่น Windows นี้') + '</h3><p>' +
    tx('Included: AI assistant with chat history and memory · web search and downloading documents · ' +
      'finding and reading files on this PC · exact arithmetic · Word / Excel / text files · ' +
      'mail (IMAP) with drafts and saving attachments · calendar (.ics links) · Google Drive · ' +
      'working on websites in Chrome / Edge · meeting recording, transcription and minutes · ' +
      'AI routines on a schedule · the daily briefing · webhooks.',
    'มีแล้ว: ผู้ช่วย AI พร้อมประวัติแชทและความจำ · ค้นเว็บและดาวน์โหลดเอกสาร · ค้นและอ่านไฟล์ในเครื่อง · ' +
      'คำนวณแม่นยำ · ' +
      'สร้างไฟล์ Word / Excel / ข้อความ · อีเมล (IMAP) พร้อมร่างอีเมลและเก็บไฟล์แนบ · ปฏิทิน (ลิงก์ .ics) · ' +
      'Google Drive · ทำงานบนเว็บไซต์ใน Chrome / Edge · อัด ถอดเสียง และสรุปการประชุม · ' +
      'งานประจำของ AI ตามเวลา · สรุปประจำวัน · Webhook') +
    ' ' + tx('Plus the link to your Quorva Platform clinic.', 'รวมถึงการเชื่อมต่อคลินิก Quorva Platform') + '</p>');
}

function viewHelp() {
  const pg = $('#page');
  if (!pg || !S) return;
  pg.innerHTML = div('wrap', '<h1>' + tx('Help & contact', 'ช่วยเหลือ / ติดต่อ') + '</h1><p class="sub">' +
    tx('If something does not work, contact us — we are glad to help.',
      'หากพบปัญหาการใช้งาน ติดต่อเราได้เลย ยินดีช่วยเหลือครับ') + '</p>' + helpAbout() + helpEdition());
}
